// The interface's daemon client:
//   BM_UiDecodeFullSnapshot    one full_state_snapshot line holding 500
//                              applications, parsed and decoded as the
//                              client does with every push: p50 in ms
//   BM_UiClientPingRoundTrip   DaemonClient "ping" against the real daemon
//                              (event loop, request lock, JSON layer): p50
//                              and p99 in µs, compared by bench_report with
//                              the raw BM_SocketRoundTrip ping
//   BM_UiFloodOfLongLines      the interface (kestrella-ui-probe) connected
//                              to a peer that sends nothing but 15 MB lines
//                              on every connection it accepts: the
//                              interface's CPU over 10 s in % of one core,
//                              and the lines it printed meanwhile
//
//   build/release/bench/ui_client_bench

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_client_protocol/notifications.hpp"
#include "kestrella_e2e/measure.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/client/client_notification.hpp"
#include "kestrella_ui/client/daemon_client.hpp"

namespace {

using kestrella_bench::percentile;
using Clock = std::chrono::steady_clock;
namespace cp = kestrella_client_protocol;

// What the daemon writes for 500 applications, every one with metadata.
std::string snapshotLine(int apps) {
  // Built with the daemon-side protocol types and later decoded by the interface's own, so the
  // line has to satisfy both definitions.
  cp::FullStateSnapshot full;
  for (int i = 0; i < apps; ++i) {
    cp::AppMetadata m;
    m.app_name = "Application " + std::to_string(i);
    m.bundle_id = "org.example.application" + std::to_string(i);
    m.bundle_path = "/Applications/Application " + std::to_string(i) + ".app";
    m.is_system_process = false;
    m.last_seen = 1700000000 + i;
    // The settings are filled by position: swapping two neighbouring bool fields in the protocol
    // struct would still compile and change the data. Application 0 gets pid 1000 and is idle,
    // application 1 gets pid 1001 and is playing.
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
    // The clock stops before the result is checked, and the decoded object is destroyed at the end
    // of the pass, so neither cost is in the figure.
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
  // Failures to connect or to send arrive as exceptions out of waitFor, which runs the event loop
  // until the task ends; they become a skipped benchmark instead of ending the program.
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
      // An error reply is thrown into the handler below, so a quick refusal never enters the
      // timings as a fast ping.
      if (!reply.isOk()) throw std::runtime_error("ping answered with an error");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
  // The daemon is still running here: stack was declared before the client and is destroyed after
  // it.
  client.disconnect();
}
BENCHMARK(BM_UiClientPingRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A peer on its own socket that answers every connection with 15 MB lines
// for as long as the connection reads them.
class LongLinePeer {
 public:
  // The accept thread starts only once bind and listen have succeeded, so callers check ok()
  // first. A path that already exists makes bind fail. The zeroed address and the length limit
  // keep the path terminated.
  explicit LongLinePeer(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 16) == 0;
    if (ok_) acceptor_ = std::thread([this] { serve(); });
  }
  // The listener is closed after the join because serve() still polls it. A writer blocked in send
  // sees stop_ only when that call returns, so clients should have closed their end, or still be
  // reading, by now.
  ~LongLinePeer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    // One copy shared by reference among all writers; it stays valid because serve() joins them
    // before returning.
    const std::string line = std::string(15 * 1024 * 1024, 'f') + "\n";
    std::vector<std::thread> writers;
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      // The 100 ms limit lets the loop notice stop_ even when nobody connects.
      if (::poll(&wait, 1, 100) <= 0) continue;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ++connections_;
      writers.emplace_back([this, peer, &line] {
        for (bool open = true; open && !stop_;) {
          for (std::size_t done = 0; done < line.size() && !stop_;) {
            // A send may take only part of the line, so done records where to resume. MSG_NOSIGNAL
            // turns a closed connection into an error here; SIGPIPE would otherwise end the whole
            // benchmark.
            const auto n = ::send(peer, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
              open = false;
              break;
            }
            done += std::size_t(n);
          }
        }
        ::close(peer);
      });
    }
    for (auto& writer : writers) writer.join();
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // Written by the accept thread while the benchmark thread polls it, hence atomic.
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

void BM_UiFloodOfLongLines(benchmark::State& state) {
  // A supervised daemon, so that the interface's recovery finds its
  // service running and keeps coming back to the socket it was given.
  kestrella_e2e::Stack stack(kestrella_e2e::one_device_machine("spk"));
  if (!stack.start_host() || !stack.start_supervised_daemon()) {
    state.SkipWithError("the host or the daemon did not start");
    return;
  }
  const auto path = stack.root() / "flood.sock";
  LongLinePeer peer(path.string());
  if (!peer.ok()) {
    state.SkipWithError("the flooding peer could not listen");
    return;
  }
  double share = 0;
  double lines = 0;
  for (auto _ : state) {
    auto probe =
        kestrella_e2e::Process::spawn({KESTRELLA_UI_PROBE, "--state", "--socket", path.string(), "--seconds", "13"},
                                      stack.env(), stack.root() / "out/flood.out", stack.root() / "out/flood.err");
    // Measuring starts at the first accepted connection, which leaves the probe's start-up out.
    // The probe runs for 13 s, so about 3 s remain for starting and connecting around the 10 s
    // window.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (peer.connections() == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = kestrella_e2e::process_cpu_seconds(probe.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto after = kestrella_e2e::process_cpu_seconds(probe.pid());
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Both CPU readings are taken before this wait, while the process still exists to be read.
    if (!probe.wait(std::chrono::seconds(30)) || !before || !after) {
      state.SkipWithError("the interface did not run its time");
      return;
    }
    // Divided by the measured time, since a sleep can overrun: 0.5 CPU seconds over 10 s gives 5
    // %. Several busy threads can push it above 100.
    share = (*after - *before) / elapsed * 100.0;
    const std::string out = kestrella_e2e::read_file(stack.root() / "out/flood.out");
    // Read after the probe has exited, so the count covers its whole run and not just the 10 s
    // window.
    lines = double(std::count(out.begin(), out.end(), '\n'));
  }
  state.counters["cpu_pct_of_core"] = share;
  state.counters["output_lines"] = lines;
  // Counts the probe's whole life; more than one means it came back after losing a connection.
  state.counters["connections"] = peer.connections();
}
BENCHMARK(BM_UiFloodOfLongLines)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must outlive the benchmarks, because QCoro::waitFor needs Qt's event loop. No GUI application
  // is needed, as the interface runs in its own process.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
