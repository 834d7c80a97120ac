// The interface's daemon client:
//   BM_UiDecodeFullSnapshot    one full_state_snapshot line holding 500
//                              applications, parsed and decoded as the
//                              client does with every push: p50 in ms
//   BM_UiClientPingRoundTrip   DaemonClient "ping" against the real daemon
//                              (event loop, request lock, JSON layer): p50
//                              and p99 in µs, compared by bench_report with
//                              the raw BM_SocketRoundTrip ping
//
//   build/release/bench/ui_client_bench

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_client_protocol/notifications.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/client_notification.hpp"
#include "kestrella_ui/daemon_client.hpp"

namespace {

using kestrella_bench::percentile;
using Clock = std::chrono::steady_clock;
namespace cp = kestrella_client_protocol;

// What the daemon writes for 500 applications, every one with metadata.
std::string snapshotLine(int apps) {
  cp::FullStateSnapshot full;
  for (int i = 0; i < apps; ++i) {
    cp::AppMetadata m;
    m.app_name = "Application " + std::to_string(i);
    m.bundle_id = "org.example.application" + std::to_string(i);
    m.bundle_path = "/Applications/Application " + std::to_string(i) + ".app";
    m.is_system_process = false;
    m.last_seen = 1700000000 + i;
    full.apps.push_back({std::uint32_t(1000 + i),
                         {0.75f, i % 3 == 0, true, i % 5 == 0, false},
                         m,
                         i % 2 ? cp::AudioState::Playing : cp::AudioState::Idle});
  }
  full.device_state.output_device_uid = "spk";
  full.device_state.output_device_name = "Speaker";
  full.device_state.available_devices = {{"spk", "Speaker", false, true}};
  full.device_state.reason = "connect";
  full.supported_sample_rates = {44100, 48000, 96000};
  full.daemon_version = "0.1.37";
  full.daemon_build_sha = "abc1234";
  return cp::ClientNotification(cp::ClientNotification::FullStateSnapshot{full}).to_json();
}

void BM_UiDecodeFullSnapshot(benchmark::State& state) {
  const std::string line = snapshotLine(int(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto decoded = kestrella_ui::ClientNotification::fromJson(line);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!decoded) {
      state.SkipWithError(decoded.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["p50_ms"] = percentile(ms, 50);
  state.counters["p99_ms"] = percentile(ms, 99);
  state.counters["line_bytes"] = double(line.size());
}
BENCHMARK(BM_UiDecodeFullSnapshot)
    ->Arg(500)
    ->ArgNames({"apps"})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_UiClientPingRoundTrip(benchmark::State& state) {
  kestrella_e2e::Stack stack(kestrella_e2e::one_device_machine("spk", "usb "));
  stack.write_saved_state({{"output_device", "spk"}});
  if (!stack.start_host() || !stack.start_daemon()) {
    state.SkipWithError("the host or the daemon did not start");
    return;
  }
  kestrella_ui::DaemonClient client(QString::fromStdString(stack.socket().string()));
  try {
    QCoro::waitFor(client.connect());
    for (int i = 0; i < 20; ++i) QCoro::waitFor(client.sendRequest(kestrella_ui::Request::Ping{}));  // warm up
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> us;
  us.reserve(std::size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    try {
      const auto reply = QCoro::waitFor(client.sendRequest(kestrella_ui::Request::Ping{}));
      if (!reply.isOk()) throw std::runtime_error("ping answered with an error");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
  client.disconnect();
}
BENCHMARK(BM_UiClientPingRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
