// The update delegate's package backup and the checks of a 200 MB update:
// the backup copy (the kernel's copy_file_range, no pass through our
// memory), the streamed check of the backup's package signature before the
// fallback installs it, and the framework's Ed25519ph check of the download.

#include <QCoreApplication>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrella_ui/install/app_updater_delegate.hpp"
#include "platform_pkg/package.hpp"
#include "platform_updater/signing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 200 × 1,048,576 = 209,715,200 bytes, a multiple of 8, so the fixture's eight-byte fill loop
// covers the payload to its last byte.
constexpr std::size_t kPayloadBytes = 200u << 20;

// Builds its files in a fixed order: the directories, then the package signed with `makerKey`,
// then `signature`, made with `feedKey` over the finished file. Rewriting the package afterwards
// would leave `signature` out of step with it.
struct UpdateFixture {
  UpdateFixture() {
    char tmpl[] = "/tmp/kupdate-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    caches = root / "Caches";
    // The delegate is given only the caches folder and the version "2.0", so the package has to
    // lie below `caches`.
    const fs::path downloads = caches / "io.kestrella/org.freshet-project.Freshet/PersistentDownloads/r1";
    fs::create_directories(downloads);
    package = downloads / "kestrella-2.0.pkg";
    makerKey = platform_pkg::generate_key();
    std::string data(kPayloadBytes, '\0');
    // The fixed seed gives the same payload in every run, and pseudo-random bytes hardly compress,
    // unlike a block of zeros.
    std::mt19937_64 rng{42};
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                              {false, "Library/payload.bin", 0644, std::move(data)}};
    // Without a package there is nothing to measure, so a failed write ends the process.
    if (!platform_pkg::write_package(package.string(), platform_pkg::make_package_info("io.kestrella.bench", "2.0"),
                                     std::move(payload), makerKey.secret_key))
      std::abort();
    feedKey = platform_updater::generateSigningKey();
    signature = *platform_updater::signFile(package.string(), feedKey.secretKey);
  }
  ~UpdateFixture() { fs::remove_all(root); }

  // `caches` and `package` lie below `root`, so removing `root` in the destructor takes the
  // backups along too.
  fs::path root, caches, package;
  platform_pkg::KeyPair makerKey;
  platform_updater::SigningKeyPair feedKey;
  std::string signature;
};

// Built on the first call and shared by the benchmarks, which call it before their timed loops, so
// the costly setup stays out of the figures. It is destroyed at normal process exit.
UpdateFixture& updateFixture() {
  static UpdateFixture fixture;
  return fixture;
}

// Takes its own copy of the times to sort; it must not be empty. With 7 samples the median is
// index 3, with 5 it is index 2.
void reportTimes(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["mb"] = double(fs::file_size(updateFixture().package)) / double(1 << 20);
}

void BM_UpdatePackageBackup(benchmark::State& state) {
  UpdateFixture& f = updateFixture();
  kestrella_ui::AppUpdaterDelegate delegate;
  delegate.setCachesFolder(QString::fromStdString(f.caches.string()));
  // An empty log handler keeps the cost of logging out of the timed call.
  delegate.setSystemLog([](const QString&) {});
  std::vector<double> ms;
  for (auto _ : state) {
    // Each round replaces the previous backup, as a second download would.
    const auto start = Clock::now();
    delegate.backUpDownloadedPackage(QStringLiteral("2.0"));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The loop takes no result from the delegate, so the file's presence stands for success.
  if (!fs::exists(f.caches / "io.kestrella/PKGBackup/kestrella-2.0-update.pkg")) {
    state.SkipWithError("no backup was made");
    return;
  }
  reportTimes(state, ms);
}

void BM_UpdateBackupSignatureCheck(benchmark::State& state) {
  UpdateFixture& f = updateFixture();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto checked = platform_pkg::verify_package_file(f.package.string(), f.makerKey.public_key);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Tested after the clock is read, so error handling is not timed; a failure returns before any
    // counters are set.
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      return;
    }
  }
  reportTimes(state, ms);
}

void BM_UpdateDownloadSignatureCheck(benchmark::State& state) {
  UpdateFixture& f = updateFixture();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Checks the separate `signature` against the feed's public key, whereas the backup check uses
    // the maker's key and passes no signature.
    auto checked = platform_updater::verifyFile(f.package.string(), f.signature, f.feedKey.publicKey);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      return;
    }
  }
  reportTimes(state, ms);
}

// Fixed iteration counts bound the run, as each round handles the whole package; real time also
// counts waiting for the disk, which CPU time would miss.
BENCHMARK(BM_UpdatePackageBackup)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateBackupSignatureCheck)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateDownloadSignatureCheck)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Removes the flags it recognises from `argv`, so whatever remains is reported as an error next.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
