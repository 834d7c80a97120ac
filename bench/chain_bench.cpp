// The whole system on the platform stand-in (audio host, plug-in, daemon,
// simulated players and device), measured from outside as a user would:
//
//   BM_ChainImpulseLatency   an impulse from the virtual device's cycle that
//                            takes it from the player to the real device's
//                            cycle that plays it (ms and 512-frame periods;
//                            the floor is one period plus the 50 ms prebuffer)
//   BM_SocketRoundTrip       one client, one request at a time: p50 / p99 of
//                            "ping" and "set"
//   BM_SocketThroughput      8 clients at once, each one request at a time:
//                            requests per second
//   BM_GainChangeHeard       from a gain or mute request to the real device
//                            playing the new level (p50 / max ms)
//   BM_BareWakeUpCost        the CPU one wake-up of a sleeping thread costs
//                            on this machine (the floor of the row below)
//   BM_DaemonCpuOneAppPlaying the daemon's CPU time while one application
//                            plays, as a share of one core, and how often
//                            its threads woke (context switches per second:
//                            the audio queue's thread against the buffers it
//                            hands back, the runtime's workers, the rest)
//
// Each runs once (fixed iterations): figures are in the counters.
//
//   build/release/bench/chain_bench

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_stats.hpp"
#include "kestrella_e2e/measure.hpp"
#include "kestrella_e2e/stack.hpp"

namespace {

using kestrella_bench::percentile;
using namespace kestrella_e2e;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "spk";

StackOptions one_speaker() { return one_device_machine(kDevice, "usb "); }

// Host, daemon and one application playing a tone through the chain; shared
// by the socket and CPU benchmarks.
struct Chain {
  Stack stack{one_speaker()};
  pid_t player = -1;
  std::string problem;

  Chain() {
    if (!stack.start_host() || !stack.start_daemon()) {
      problem = "the host or the daemon did not start";
      return;
    }
    PlayerOptions tone;
    tone.bundle_id = "org.kestrella.bench.tone";
    tone.device = "io.kestrella.device";
    player = stack.start_player(tone).pid();
    // Playing through to the device: the daemon's output is up.
    const bool heard = wait_until(
        [&] {
          auto level = stack.tone_dbfs(kDevice, 440.0, 0.2);
          return level && *level > -30.0;
        },
        20s);
    if (!heard) problem = "the tone did not reach the device";
  }
};

Chain& chain() {
  static Chain c;
  return c;
}

// A client of the shared chain's daemon; none, and the benchmark skipped,
// when the chain or the connection failed.
std::optional<LineClient> chain_client(benchmark::State& state) {
  Chain& c = chain();
  if (!c.problem.empty()) {
    state.SkipWithError(c.problem.c_str());
    return std::nullopt;
  }
  auto client = LineClient::connect(c.stack.socket());
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return std::nullopt;
  }
  return std::move(*client);
}

void BM_ChainImpulseLatency(benchmark::State& state) {
  for (auto _ : state) {
    Stack stack(one_speaker());
    if (!stack.start_host() || !stack.start_daemon()) {
      state.SkipWithError("the host or the daemon did not start");
      return;
    }
    ImpulseLatencyOptions options;
    options.device_uid = kDevice;
    options.impulses = 8;
    const auto latency = measure_impulse_latency(stack, options);
    if (!latency) {
      state.SkipWithError(latency.error().c_str());
      return;
    }
    state.counters["median_ms"] = latency->median_ms;
    state.counters["min_ms"] = latency->min_ms;
    state.counters["max_ms"] = latency->max_ms;
    state.counters["periods"] = latency->median_periods();
    state.counters["floor_ms"] = kLatencyFloorMs;
    state.counters["above_floor_ms"] = latency->above_floor_ms();
    state.counters["impulses"] = double(latency->samples_ms.size());
  }
}
BENCHMARK(BM_ChainImpulseLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketRoundTrip(benchmark::State& state) {
  const bool set = state.range(0) != 0;
  Chain& c = chain();
  auto client = chain_client(state);
  if (!client) return;
  // Warm the connection (its snapshot arrives first).
  for (int i = 0; i < 20; ++i) client->request({{"command", "ping"}});
  std::vector<double> us;
  us.reserve(std::size_t(state.max_iterations));
  std::int64_t n = 0;
  for (auto _ : state) {
    const Json body =
        set ? Json{{"command", "set"}, {"pid", c.player}, {"gain", n % 2 ? 0.9 : 1.0}} : Json{{"command", "ping"}};
    const auto t0 = Clock::now();
    const auto reply = client->request(body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply || reply->value("status", std::string()) != "ok") {
      state.SkipWithError("a request failed");
      return;
    }
    client->pushes().clear();  // "set" announces the change to every client
    ++n;
  }
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
}
BENCHMARK(BM_SocketRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"set"})
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SocketThroughput(benchmark::State& state) {
  const int clients = int(state.range(0));
  Chain& c = chain();
  if (!c.problem.empty()) {
    state.SkipWithError(c.problem.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<LineClient> connections;
    for (int i = 0; i < clients; ++i) {
      auto client = LineClient::connect(c.stack.socket());
      if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
      }
      client->request({{"command", "ping"}});
      connections.push_back(std::move(*client));
    }
    std::atomic<bool> go{false};
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    const auto run_for = std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (auto& connection : connections) {
      threads.emplace_back([&, conn = &connection] {
        while (!go.load()) std::this_thread::yield();
        const auto end = Clock::now() + run_for;
        std::int64_t mine = 0;
        while (Clock::now() < end) {
          const auto reply = conn->request({{"command", "ping"}});
          if (!reply) {
            failed = true;
            break;
          }
          conn->pushes().clear();
          ++mine;
        }
        done += mine;
      });
    }
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) {
      state.SkipWithError("a request failed");
      return;
    }
    state.counters["req_per_s"] = double(done.load()) / seconds;
    state.counters["clients"] = clients;
  }
}
BENCHMARK(BM_SocketThroughput)
    ->Arg(8)
    ->ArgNames({"clients"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The scheduler's account of one thread: its time on a CPU (ns) and how
// many times it was put on one.
struct Schedstat {
  std::uint64_t run_ns = 0;
  std::uint64_t slices = 0;
};

Schedstat schedstat_of(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  Schedstat stat;
  std::uint64_t waited_ns = 0;
  in >> stat.run_ns >> waited_ns >> stat.slices;
  return stat;
}

// Per thread name: the context switches (voluntary and not) of a process's
// threads and their time on a CPU in nanoseconds (the scheduler's own
// account, finer than the 10 ms ticks of the process's CPU time).
struct ThreadUse {
  std::uint64_t switches = 0;
  std::uint64_t run_ns = 0;
};

std::map<std::string, ThreadUse> use_by_thread_name(pid_t pid) {
  std::map<std::string, ThreadUse> by_name;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.empty()) continue;
    ThreadUse& use = by_name[name];
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::uint64_t n = 0;
        fields >> n;
        use.switches += n;
      }
    }
    use.run_ns += schedstat_of(task.path()).run_ns;
  }
  return by_name;
}

void BM_DaemonCpuOneAppPlaying(benchmark::State& state) {
  Chain& c = chain();
  if (!c.problem.empty()) {
    state.SkipWithError(c.problem.c_str());
    return;
  }
  const pid_t daemon = c.stack.daemon().pid();
  for (auto _ : state) {
    // Steady play: the requests of the socket benchmarks faded out, and
    // the daemon's start-up done (its device set-up, the health monitor's
    // first rounds), which a run of this benchmark alone would otherwise
    // measure.
    std::this_thread::sleep_for(10s);
    const auto cpu0 = process_cpu_seconds(daemon);
    const auto use0 = use_by_thread_name(daemon);
    const auto t0 = Clock::now();
    // The CPU time comes in 10 ms ticks: over 20 s a tick is 0.05 %.
    std::this_thread::sleep_for(20s);
    const auto cpu1 = process_cpu_seconds(daemon);
    const auto use1 = use_by_thread_name(daemon);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!cpu0 || !cpu1) {
      state.SkipWithError("cannot read the daemon's CPU time");
      return;
    }
    state.counters["cpu_pct_of_core"] = (*cpu1 - *cpu0) / wall * 100.0;
    // Threads that came or went in between count from zero or not at all.
    struct Group {
      double wakes = 0;
      double ms = 0;
    };
    Group queue, workers, rest;
    double run_ms = 0;
    std::string by_name;
    for (const auto& [name, after] : use1) {
      const auto found = use0.find(name);
      const ThreadUse before = found == use0.end() ? ThreadUse{} : found->second;
      const double wakes = double(after.switches - std::min(before.switches, after.switches)) / wall;
      const double ms = double(after.run_ns - std::min(before.run_ns, after.run_ns)) / 1e6 / wall;
      Group& group = name == "audio-queue" ? queue : name == "async-worker" ? workers : rest;
      group.wakes += wakes;
      group.ms += ms;
      run_ms += ms;
      if (wakes >= 0.1)
        by_name += fmt::format("{}{} {:.0f}/s {:.2f} ms/s", by_name.empty() ? "" : ", ", name, wakes, ms);
    }
    state.SetLabel("wake-ups and CPU by thread: " + by_name);
    // The same share from the scheduler's nanosecond account of the threads.
    state.counters["run_pct_of_core"] = run_ms / 10.0;
    state.counters["queue_wakes_per_s"] = queue.wakes;
    state.counters["worker_wakes_per_s"] = workers.wakes;
    state.counters["other_wakes_per_s"] = rest.wakes;
    state.counters["queue_ms_per_s"] = queue.ms;
    state.counters["worker_ms_per_s"] = workers.ms;
    state.counters["other_ms_per_s"] = rest.ms;
    // What the queue hands back: 1,024-frame buffers at the device's 48 kHz.
    state.counters["buffers_per_s"] = 48000.0 / 1024.0;
  }
}
BENCHMARK(BM_DaemonCpuOneAppPlaying)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// How soon a change of an application's gain or mute is heard on the real
// device: from the request to the first capture window that carries only the
// new level, less that window (the capture needs a window of new sound).
// Four changes (half, mute, unmute, double), three rounds.
void BM_GainChangeHeard(benchmark::State& state) {
  Chain& c = chain();
  auto client = chain_client(state);
  if (!client) return;
  constexpr double kWindow = 0.25;
  auto level = [&] { return c.stack.tone_dbfs(kDevice, 440.0, kWindow).value_or(-200.0); };
  auto set = [&](const Json& fields) {
    Json body{{"command", "set"}, {"pid", c.player}};
    body.update(fields);
    const auto reply = client->request(body);
    client->pushes().clear();
    return reply && reply->value("status", std::string()) == "ok";
  };
  for (auto _ : state) {
    if (!set({{"gain", 1.0}, {"mute", false}})) {
      state.SkipWithError("a request failed");
      return;
    }
    std::this_thread::sleep_for(1s);
    const double ref = level();
    struct Step {
      Json change;
      double delta;  // dB from the reference; below -60: gone
    };
    const Step steps[] = {{{{"gain", 0.5}}, -6.02},
                          {{{"mute", true}}, -100},
                          {{{"mute", false}}, -6.02},
                          {{{"gain", 2.0}}, 6.02}};
    std::vector<double> ms;
    for (int round = 0; round < 3; ++round) {
      if (!set({{"gain", 1.0}}) || !wait_until([&] { return std::abs(level() - ref) < 0.5; }, 10s)) {
        state.SkipWithError("the tone did not come back to its reference level");
        return;
      }
      for (const auto& step : steps) {
        const auto t0 = Clock::now();
        if (!set(step.change)) {
          state.SkipWithError("a request failed");
          return;
        }
        const bool heard = wait_until(
            [&] {
              const double now = level();
              return step.delta < -60 ? now < ref - 60 : std::abs(now - ref - step.delta) < 0.5;
            },
            10s);
        if (!heard) {
          state.SkipWithError("a change was not heard within 10 s");
          return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - kWindow * 1000.0);
      }
    }
    set({{"gain", 1.0}, {"mute", false}});
    state.counters["p50_ms"] = percentile(ms, 50);
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["changes"] = double(ms.size());
  }
}
BENCHMARK(BM_GainChangeHeard)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one wake-up of a thread costs on this machine, whatever the thread
// then does: a thread that only sleeps and wakes, and its run time per
// wake-up from the scheduler. On a virtual machine this is far from free,
// and the longer the processor was idle the more it costs. Two rhythms: one
// buffer's time (1,024 frames at 48 kHz), the audio queue's, the floor of
// its thread above; and half a second, about how long the daemon's workers
// sleep between the plug-in's reports and the monitors' ticks.
double bare_wake_up_us(std::chrono::microseconds period, int wake_ups) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ready{false};
  std::thread sleeper([&] {
    tid = static_cast<pid_t>(::gettid());
    ready = true;
    std::this_thread::sleep_for(100ms);  // the reader takes its first figure
    // A timed wait on a condition nobody signals, as the audio queue waits.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (int i = 0; i < wake_ups; ++i) never.wait_for(lock, period);
  });
  while (!ready) std::this_thread::yield();
  auto use = [&] { return schedstat_of("/proc/self/task/" + std::to_string(tid.load())); };
  std::this_thread::sleep_for(50ms);
  const auto before = use();
  std::this_thread::sleep_for(period * wake_ups - 50ms);
  const auto after = use();
  sleeper.join();
  const double counted = double(std::max<std::uint64_t>(after.slices - before.slices, 1));
  return double(after.run_ns - before.run_ns) / 1e3 / counted;
}

void BM_BareWakeUpCost(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["us_per_wake_up"] = bare_wake_up_us(std::chrono::microseconds(21333), 150);
    state.counters["us_per_wake_up_after_500ms"] = bare_wake_up_us(500ms, 12);
  }
}
BENCHMARK(BM_BareWakeUpCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
