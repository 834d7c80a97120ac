// The application as a user starts and quits it, on an X server (Xvfb) in a
// stack tree (audio host with the plug-in, the daemon under its supervisor,
// one application playing) with a session bus, as a desktop session has:
//   BM_UiLaunchToFirstFrame  from the exec of `Kestrella` to the panel's
//       first frame on the X server (the application's "Main panel drawn"
//       line, written when the panel's window first swaps a frame, seen in
//       its log), and to the playing application's row in the list: p50 and
//       max in ms over the runs
//   BM_UiQuitWithAutoDisable SIGTERM to the process's end, with the panel
//       shown, the tray item made and automatic output management on, so
//       the quit hands the system output back to the real device first:
//       p50 and max in ms
//   BM_UiPushFlood           the application with its panel shown and the
//       accessibility bridge on, while four other clients send 10,000 "set"
//       a second together for 20 s (a pid no process has, each with another
//       gain): the application's CPU (% of one core), how much its log grew
//       (KB, at its default level), the requests the daemon answered per
//       second, and the resets it handled ("all_settings_reset" lines)
//
//   build/release/bench/ui_launch_bench
//   UI_LAUNCH_BENCH_WRAP="perf record -o /tmp/p.data" ... runs the application
//   under a command, to look into a launch (the figures then mean little).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_stats.hpp"
#include "kestrella_e2e/line_client.hpp"
#include "kestrella_e2e/process.hpp"
#include "kestrella_e2e/stack.hpp"

namespace {

using kestrella_bench::ms;
using kestrella_bench::percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `name` as the shell finds it on PATH (`name` itself when it is not there).
std::string inPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// One tree for every run: the daemon and the player stay, each run starts
// and quits the application.
struct Tree {
  std::unique_ptr<kestrella_e2e::Stack> stack;
  kestrella_e2e::Process xvfb;
  kestrella_e2e::Process bus;
  fs::path sessionBus;
  std::string display;
  std::string problem;
  fs::path runtime;
  fs::path config;
  int runs = 0;

  Tree() {
    stack = std::make_unique<kestrella_e2e::Stack>(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"auto_manage_output_device", true}});
    if (!stack->start_host() || !stack->start_supervised_daemon()) {
      problem = "the stack did not start";
      return;
    }
    kestrella_e2e::PlayerOptions player;
    player.bundle_id = "org.example.music";
    player.app_name = "Music";
    stack->start_player(player);
    // A display of its own, as a desktop gives the application.
    for (int n = 600 + ::getpid() % 300;; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display = ":" + std::to_string(n);
      break;
    }
    fs::create_directories(stack->root() / "out");
    xvfb = kestrella_e2e::Process::spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                         kestrella_e2e::environment_with({}), stack->root() / "out/xvfb.out",
                                         stack->root() / "out/xvfb.err");
    if (!kestrella_e2e::wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 15s)) {
      problem = "Xvfb did not start";
      return;
    }
    // A session bus, as a desktop session has: without one, Qt's bus
    // connections (accessibility, tray) would try to autolaunch a bus at
    // every start, which no user's launch does.
    sessionBus = stack->root() / "session-bus";
    bus = kestrella_e2e::Process::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + sessionBus.string()},
        kestrella_e2e::environment_with({}), stack->root() / "out/dbus.out", stack->root() / "out/dbus.err");
    if (!kestrella_e2e::wait_until([&] { return fs::exists(sessionBus); }, 15s)) {
      problem = "dbus-daemon did not start";
      return;
    }
    runtime = stack->root() / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    config = stack->root() / "config";
    fs::create_directories(config / "Kestrella");
    std::ofstream(config / "Kestrella/Kestrella.conf") << "[General]\nlaunchOnLogin=false\nstartMinimized=false\n";
  }

  fs::path logDir() const { return stack->log_dir(); }

  std::string log() const {
    std::string text;
    if (!fs::exists(logDir())) return text;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logDir()))
      if (entry.path().filename().string().rfind("ui.", 0) == 0) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) text += kestrella_e2e::read_file(file);
    return text;
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // `assistive`: the accessibility bridge on, and the log at its default
  // level (what a user's log grows by).
  kestrella_e2e::Process start(bool assistive = false) {
    auto env = stack->env();
    std::vector<std::string> extras{std::string("QT_QPA_PLATFORM=xcb"), "DISPLAY=" + display,
                                    "XDG_CONFIG_HOME=" + config.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + sessionBus.string()};
    if (assistive) {
      extras.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    } else {
      // The list's snapshot line is a debug line.
      extras.emplace_back("KESTRELLA_UI_LOG_LEVEL=debug");
    }
    for (const std::string& extra : extras) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
      env.push_back(extra);
    }
    ++runs;
    // For looking into a launch: UI_LAUNCH_BENCH_WRAP="strace -f -tt -o /tmp/t"
    // runs the application under that command (split on spaces).
    std::vector<std::string> argv;
    if (const char* wrap = std::getenv("UI_LAUNCH_BENCH_WRAP")) {
      std::istringstream words(wrap);
      for (std::string word; words >> word;) argv.push_back(word);
      // The spawn takes a path, not a name to look up.
      if (!argv.empty() && argv[0].find('/') == std::string::npos) argv[0] = inPath(argv[0]);
    }
    argv.emplace_back(KESTRELLA_APP);
    return kestrella_e2e::Process::spawn(argv, env, stack->root() / ("out/app" + std::to_string(runs) + ".out"),
                                         stack->root() / ("out/app" + std::to_string(runs) + ".err"));
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

struct Run {
  double frame = 0;
  double launch = 0;
  double quit = 0;
  bool ok = false;
};

// One launch and quit; the figures of the last `Iterations` runs are kept.
Run launchAndQuit(Tree& t) {
  Run run;
  const std::string before = t.log();
  const std::size_t drawn0 = Tree::count(before, "Main panel drawn");
  const std::size_t rows0 = Tree::count(before, "apps=1");
  const auto t0 = Clock::now();
  kestrella_e2e::Process app;
  try {
    app = t.start();
  } catch (const std::exception&) {
    return run;  // not started: reported as a failed launch, the tree still stops
  }
  Clock::time_point drawn{}, rows{};
  while (Clock::now() - t0 < 20s && (drawn == Clock::time_point{} || rows == Clock::time_point{})) {
    const std::string text = t.log();
    const auto now = Clock::now();
    if (drawn == Clock::time_point{} && Tree::count(text, "Main panel drawn") > drawn0) drawn = now;
    if (rows == Clock::time_point{} && Tree::count(text, "apps=1") > rows0) rows = now;
    if (drawn == Clock::time_point{} || rows == Clock::time_point{}) std::this_thread::sleep_for(1ms);
  }
  if (drawn == Clock::time_point{} || rows == Clock::time_point{}) {
    app.stop(2s);
    return run;
  }
  run.frame = ms(drawn - t0);
  run.launch = ms(std::max(drawn, rows) - t0);
  // Connected and managing the output: let the automatic switch happen, so
  // the quit has the device to hand back.
  (void)kestrella_e2e::wait_until([&] { return t.stack->default_device() == "io.kestrella.device"; }, 10s);
  const auto q0 = Clock::now();
  app.signal(SIGTERM);
  const auto status = app.wait(10s);
  run.quit = ms(Clock::now() - q0);
  run.ok = status.has_value() && *status == 0;
  return run;
}

std::vector<Run>& runs() {
  static std::vector<Run> all;
  return all;
}

void collect(benchmark::State& state) {
  Tree& t = tree();
  if (!t.problem.empty()) {
    state.SkipWithError(t.problem.c_str());
    return;
  }
  if (runs().empty()) {
    // One launch first: the fonts and the QML cache are warm afterwards,
    // as on a machine the application has run on before.
    (void)launchAndQuit(t);
    for (int i = 0; i < 9; ++i) runs().push_back(launchAndQuit(t));
  }
}

void BM_UiLaunchToFirstFrame(benchmark::State& state) {
  collect(state);
  std::vector<double> frames, rows;
  for (auto _ : state) {
    for (const auto& r : runs()) {
      if (r.frame > 0) frames.push_back(r.frame);
      if (r.launch > 0) rows.push_back(r.launch);
    }
  }
  if (frames.size() != runs().size()) {
    state.SkipWithError("a launch did not draw its panel and row within 20 s");
    return;
  }
  state.counters["p50_ms"] = percentile(frames, 50);
  state.counters["max_ms"] = percentile(frames, 100);
  state.counters["rows_p50_ms"] = percentile(rows, 50);
  state.counters["rows_max_ms"] = percentile(rows, 100);
  state.counters["runs"] = double(frames.size());
}
BENCHMARK(BM_UiLaunchToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UiQuitWithAutoDisable(benchmark::State& state) {
  collect(state);
  std::vector<double> times;
  for (auto _ : state) {
    for (const auto& r : runs())
      if (r.ok) times.push_back(r.quit);
  }
  if (times.size() != runs().size()) {
    state.SkipWithError("a quit did not end with 0 within 10 s");
    return;
  }
  state.counters["p50_ms"] = percentile(times, 50);
  state.counters["max_ms"] = percentile(times, 100);
}
BENCHMARK(BM_UiQuitWithAutoDisable)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// User and system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

void BM_UiPushFlood(benchmark::State& state) {
  Tree& t = tree();
  if (!t.problem.empty()) {
    state.SkipWithError(t.problem.c_str());
    return;
  }
  for (auto _ : state) {
    const std::size_t drawn0 = Tree::count(t.log(), "Main panel drawn");
    kestrella_e2e::Process app = t.start(true);
    if (!kestrella_e2e::wait_until([&] { return Tree::count(t.log(), "Main panel drawn") > drawn0; }, 20s)) {
      app.stop(2s);
      state.SkipWithError("the panel was not drawn within 20 s");
      return;
    }
    // Its list and the bridge settle first.
    std::this_thread::sleep_for(2s);
    const std::size_t log0 = t.log().size();
    const std::size_t resets0 = Tree::count(t.log(), "due to all_settings_reset");
    const double cpu0 = cpuSeconds(app.pid());
    const auto t0 = Clock::now();

    constexpr int kClients = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    std::vector<int> fds;
    for (int c = 0; c < kClients; ++c) {
      auto client = kestrella_e2e::LineClient::connect(t.stack->socket());
      if (!client) continue;
      const int fd = ::dup(client->fd());
      fds.push_back(fd);
      // Replies are read and dropped, so the daemon never waits on a client.
      threads.emplace_back([&stop, &answered, fd] {
        char buffer[65536];
        while (!stop) {
          pollfd wait{fd, POLLIN, 0};
          if (::poll(&wait, 1, 100) <= 0) continue;
          const auto n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          answered += std::count(buffer, buffer + n, '\n');
        }
      });
      // 25 every 10 ms from each of the four: 10,000 a second.
      threads.emplace_back([&stop, fd, c] {
        auto next = Clock::now();
        long n = c;
        while (!stop) {
          std::string lines;
          for (int i = 0; i < 25; ++i, n += kClients)
            lines +=
                R"({"command":"set","pid":4999999,"gain":)" + std::to_string(0.5 + double(n % 100) / 100.0) + "}\n";
          for (std::size_t done = 0; done < lines.size();) {
            const auto sent = ::send(fd, lines.data() + done, lines.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) return;
            done += std::size_t(sent);
          }
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
      });
    }
    std::this_thread::sleep_for(20s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(app.pid()) - cpu0;
    const long answeredNow = answered;
    stop = true;
    // A sender may wait in send() on a daemon that waits to write its
    // replies: the sockets' end wakes both.
    for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads) thread.join();
    for (const int fd : fds) ::close(fd);
    const std::string log = t.log();
    app.stop(5s);
    state.counters["cpu_pct"] = 100.0 * cpu / seconds;
    state.counters["log_kb"] = double(log.size() - log0) / 1024.0;
    state.counters["answered_per_s"] = double(answeredNow) / seconds;
    state.counters["resets"] = double(Tree::count(log, "due to all_settings_reset") - resets0);
    state.counters["clients"] = double(fds.size());
  }
}
BENCHMARK(BM_UiPushFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
