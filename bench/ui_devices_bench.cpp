// The Devices page's list:
//   BM_UiDevicesMergeSort/known:200/present:32   200 remembered and 32
//       present devices (16 of them remembered) merged into rows and put in
//       display order: p50 and p99 in ms
//   BM_UiDevicesUnplugBurst                       five devices unplugged at
//       once on the real host; the list reloads on every change the daemon
//       announces, as the page does, until none of the five shows available:
//       from the last announcement to the settled list, p50 and p99 in ms
//
//   build/release/bench/ui_devices_bench

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/devices/device_management_view_model.hpp"
#include "kestrella_ui/devices/managed_device.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "ui_bench_state.hpp"

namespace {

using kestrella_bench::ms;
using kestrella_bench::percentile;
using kestrella_bench::quiet;
using Clock = std::chrono::steady_clock;
using namespace kestrella_ui;
using namespace std::chrono_literals;
using kestrella_e2e::Json;

void BM_UiDevicesMergeSort(benchmark::State& bench) {
  const int knownCount = int(bench.range(0));
  const int presentCount = int(bench.range(1));
  std::vector<KnownDevice> known;
  for (int i = 0; i < knownCount; ++i) {
    KnownDevice d;
    d.deviceUid = "known-" + std::to_string(i);
    d.deviceName = "Device " + std::to_string((i * 7919) % knownCount);
    d.isBluetooth = i % 5 == 0;
    d.firstSeen = 1700000000 + i;
    if (i % 3 != 0) d.lastUsed = 1700100000 + (i * 31) % 997;
    if (i % 4 == 0) d.priority = std::uint32_t(i / 4);
    d.excluded = i % 9 == 0;
    known.push_back(std::move(d));
  }
  std::vector<AudioDevice> present;
  for (int i = 0; i < presentCount; ++i) {
    AudioDevice d;
    // Half of them remembered, half new.
    d.uid = i % 2 == 0 ? "known-" + std::to_string(i * 5) : "new-" + std::to_string(i);
    d.name = "Present " + std::to_string(i);
    d.manufacturer = "Example";
    present.push_back(std::move(d));
  }
  const BluetoothLookup bluetooth = [](const QString& uid) { return uid.endsWith(QLatin1Char('3')); };
  std::vector<double> times;
  std::size_t rows = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    auto merged = mergeDevices(known, present, bluetooth);
    sortDevices(merged);
    times.push_back(ms(Clock::now() - t0));
    rows = merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
  bench.counters["rows"] = double(rows);
}
BENCHMARK(BM_UiDevicesMergeSort)
    ->Args({200, 32})
    ->ArgNames({"known", "present"})
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

Json device(const std::string& uid, const std::string& name) {
  return {{"uid", uid}, {"name", name}, {"transport", "usb "}, {"channels", 2}, {"nominal_rate", 48000}};
}

void BM_UiDevicesUnplugBurst(benchmark::State& bench) {
  // The speakers stay; five USB devices come and go.
  std::vector<std::string> removable;
  Json devices = Json::array({{{"uid", "spk"},
                               {"name", "Built-in Speakers"},
                               {"transport", "bltn"},
                               {"channels", 2},
                               {"nominal_rate", 48000}}});
  for (int i = 1; i <= 5; ++i) {
    removable.push_back("usb-" + std::to_string(i));
    devices.push_back(device(removable.back(), "USB Device " + std::to_string(i)));
  }
  kestrella_e2e::StackOptions options;
  options.host_config = Json{{"default_output", "spk"}, {"devices", devices}};
  kestrella_e2e::Stack stack(std::move(options));
  stack.write_saved_state({{"output_device", "spk"}});
  if (!stack.start_host() || !stack.start_daemon()) {
    bench.SkipWithError("the host or the daemon did not start");
    return;
  }
  QTemporaryDir dir;
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella.conf")),
                                 std::make_shared<AutostartLoginItem>(dir.filePath(QStringLiteral("k.desktop")),
                                                                      QStringLiteral("/opt/kestrella"))};
  ConnectionOptions connection;
  connection.watchPower = false;
  connection.socketPath = QString::fromStdString(stack.socket().string());
  KestrellaState state(preferences, connection);
  DeviceManagementViewModel list(state);
  // The page's wiring: every announced change reloads the list.
  Clock::time_point lastPush{};
  QObject::connect(&state, &KestrellaState::deviceChangeCounterChanged, &list, [&] {
    lastPush = Clock::now();
    list.loadDevices();
  });
  state.connection().connect();
  auto availableRows = [&] {
    int n = 0;
    for (const auto& r : list.devices()) {
      if (r.id.startsWith(QLatin1String("usb-")) && r.isCurrentlyAvailable) ++n;
    }
    return n;
  };
  // Settled: not loading, the five rows as wanted (all available, or none:
  // a device the daemon never used leaves the list when unplugged), and
  // quiet for 300 ms.
  // The figure runs from the last announcement to the first moment the
  // list was right after it.
  auto settle = [&](bool available) -> std::optional<double> {
    const auto start = Clock::now();
    std::optional<Clock::time_point> rightAt;
    Clock::time_point seenPush = lastPush;
    while (Clock::now() - start < 10s) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (lastPush != seenPush) {
        seenPush = lastPush;
        rightAt.reset();
      }
      const bool right = !list.isLoading() && availableRows() == (available ? 5 : 0);
      if (right && !rightAt) rightAt = Clock::now();
      if (!right) rightAt.reset();
      if (rightAt && Clock::now() - std::max(*rightAt, lastPush) > 300ms) {
        return lastPush < *rightAt ? ms(*rightAt - lastPush) : 0.0;
      }
    }
    return std::nullopt;
  };
  const auto connecting = Clock::now();
  while (!state.isConnected() && Clock::now() - connecting < 10s) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  list.loadDevices();
  if (!settle(true)) {
    bench.SkipWithError("the five devices never showed as available");
    return;
  }
  std::vector<double> times;
  for (auto _ : bench) {
    for (const auto& uid : removable) stack.hostctl({"remove", uid});
    const auto settled = settle(false);
    if (!settled) {
      bench.SkipWithError("the list did not settle after the unplugging");
      return;
    }
    times.push_back(*settled);
    for (const auto& uid : removable) stack.hostctl({"add", device(uid, "USB Device " + uid.substr(4)).dump()});
    if (!settle(true)) {
      bench.SkipWithError("the devices did not come back");
      return;
    }
  }
  bench.counters["p50_ms"] = percentile(times, 50);
  bench.counters["p99_ms"] = percentile(times, 99);
}
BENCHMARK(BM_UiDevicesUnplugBurst)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  qInstallMessageHandler(quiet);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
