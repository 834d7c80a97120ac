// The installer helper as the application meets it: a new connection
// (connect, admission, greeting) with one ping, and pings on an open
// connection; and the helper's check of the maker's signature on a plug-in
// bundle of 1 MB (a shared object of 1 MB and its Info.plist). The helper only admits the application in its own
// bundle, so this program copies itself into a private tree's bundle as the application and runs from there; it starts
// the helper itself, the way the system supervisor does (the bound service socket as descriptor 3).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_shared/installer_protocol.hpp"
#include "kestrella_testing/build_tree.hpp"
#include "platform/launch.h"
#include "platform_pkg/bundle.hpp"
#include "platform_pkg/package.hpp"

namespace {

using kestrella_bench::percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns a connected stream socket that the caller must close, or -1 when the connect fails. The
// path is copied with its terminating zero, so path.size() + 1 bytes must fit in sun_path, which
// holds 108 bytes on Linux.
int connect_helper() {
  const std::string path = platform::mach_service_path(kestrella_shared::kKestrellaInstallerMachServiceName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one line; false at the end of the stream.
bool read_line(int fd, std::string& buffer, std::string& line) {
  // The buffer is searched before any read, because one read can bring several lines or end inside
  // one. With "a\nbc" buffered, the line is "a" and "bc" stays for the next call, so a connection
  // must keep the same buffer for its whole life.
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read error ends the loop just as the end of the stream does, and an unfinished line stays
    // in the buffer.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// One call and one reply, each a line of text. The greeting must have been read from this
// connection first, or it would be taken for the reply. A short write, a reply that does not
// decode, another id or an unsuccessful reply all count as failure.
bool ping(int fd, std::string& buffer, std::uint64_t id) {
  const std::string call = kestrella_shared::encode_call({id, kestrella_shared::calls::Ping{}}) + "\n";
  if (::write(fd, call.data(), call.size()) != static_cast<ssize_t>(call.size())) return false;
  std::string line;
  if (!read_line(fd, buffer, line)) return false;
  auto reply = kestrella_shared::decode_reply(line);
  return reply && reply->id == id && reply->success;
}

void BM_InstallerConnectAdmitPing(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int fd = connect_helper();
    // A new buffer for each connection, so no bytes from the previous one can pass for this
    // greeting.
    std::string buffer, greeting;
    const bool ok = fd >= 0 && read_line(fd, buffer, greeting) && ping(fd, buffer, 1);
    // Taken before the close, so the percentiles cover connect, greeting and ping only.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("the helper did not admit this program or answer its ping");
      return;
    }
  }
  state.counters["p50_ms"] = percentile(ms, 50);
  state.counters["p99_ms"] = percentile(ms, 99);
}
// Real time, because much of the work happens in the helper's process and this program's CPU time
// would miss it.
BENCHMARK(BM_InstallerConnectAdmitPing)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallerPing(benchmark::State& state) {
  const int fd = connect_helper();
  std::string buffer, greeting;
  if (fd < 0 || !read_line(fd, buffer, greeting)) {
    state.SkipWithError("the helper did not admit this program");
    return;
  }
  std::uint64_t id = 0;
  // These use ids 1 to 50, so the first measured ping carries 51.
  for (int i = 0; i < 50; ++i) ping(fd, buffer, ++id);  // warm up
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = ping(fd, buffer, ++id);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  ::close(fd);
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
}
BENCHMARK(BM_InstallerPing)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PluginSignatureCheck(benchmark::State& state) {
  // An array and not a string constant, since mkdtemp writes the final name over the X characters.
  char tmpl[] = "/tmp/kinst-sig-bench-XXXXXX";
  const fs::path bundle = fs::path(::mkdtemp(tmpl)) / "KestrellaAudioDevice.driver";
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist") << "<plist version=\"1.0\"><dict/></plist>\n";
  {
    // The enclosing block closes the stream before signing, so the signature is made over the
    // whole library and not over a file with bytes still unflushed.
    std::ofstream library(bundle / "Contents/MacOS/KestrellaAudioDevice", std::ios::binary);
    std::string block(4096, '\0');
    for (int i = 0; i < 256; ++i) {
      // 256 blocks of 4096 bytes make 1 MB. Block i starts with the low byte of i * 31, which
      // differs for each of the 256 blocks; for i = 1, j = 2 the byte is 31 + 14 = 45.
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
      library << block;
    }
  }
  const auto key = platform_pkg::generate_key();
  if (!platform_pkg::sign_bundle(bundle.string(), key.secret_key)) {
    state.SkipWithError("could not sign the bundle");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Opening the directory is part of the measured time, as the check works from a directory
    // descriptor and not from a path.
    const int dir = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = platform_pkg::verify_bundle(dir, key.public_key).has_value();
    ::close(dir);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError("the signature did not verify");
      break;
    }
  }
  std::error_code ec;
  // Removes the mkdtemp directory above the bundle as well. With the error code, a failed removal
  // does not throw.
  fs::remove_all(bundle.parent_path(), ec);
  state.counters["p50_ms"] = percentile(ms, 50);
  state.counters["p99_ms"] = percentile(ms, 99);
}
BENCHMARK(BM_PluginSignatureCheck)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// First run: makes the private tree (the bundle with the helper and this
// program as the application), starts the helper on its socket and runs
// the copy; the copy measures.
int main(int argc, char** argv) {
  // The variable tells the two runs apart: it is set below, and the copy inherits it through execv
  // and goes straight to the benchmarks.
  if (std::getenv("KESTRELLA_INSTALLER_BENCH_TREE") == nullptr) {
    char tmpl[] = "/tmp/kinst-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path macos = root / "Applications/Kestrella.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(kestrella_testing::build_tree_path(INSTALLER_HELPER), macos / "KestrellaInstaller");
    fs::copy_file("/proc/self/exe", macos / "Kestrella");
    ::setenv("PLATFORM_ROOT", root.c_str(), 1);
    ::setenv("KESTRELLA_INSTALLER_BENCH_TREE", root.c_str(), 1);
    const std::string path = platform::mach_service_path(kestrella_shared::kKestrellaInstallerMachServiceName);
    fs::create_directories(fs::path(path).parent_path());
    // No SOCK_CLOEXEC here: if this descriptor is already 3, the dup2 below is skipped, and the
    // flag would close the socket when the helper is executed.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Listening starts before either fork, so the copy can connect at once; its connections wait
    // in the backlog until the helper accepts them.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
      std::perror("installer_bench: the service socket");
      return 1;
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
      if (listener != 3) ::dup2(listener, 3);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      const std::string exe = (macos / "KestrellaInstaller").string();
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(listener);
    // The listener is closed by now, so the copy does not inherit it.
    const pid_t bench = ::fork();
    if (bench == 0) {
      const std::string exe = (macos / "Kestrella").string();
      argv[0] = const_cast<char*>(exe.c_str());
      ::execv(exe.c_str(), argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(bench, &status, 0);
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    // Passes on the copy's exit code, which is 127 if it could not be executed, and gives 1 if a
    // signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  // Initialize removes the flags it knows from argv, so whatever is left is reported as an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
