// The machine's service supervisor under another user's flood: a second
// local user (uid 65534) makes 20,000 connection attempts to the control
// socket, which every user may reach, and holds whatever it gets. Meanwhile
// root asks "launchctl print" again and again, and the audio host, a
// kept-alive system daemon, is killed once. Figures: root's answer time
// (the slowest and the median) and how long the killed host took to run
// again. Needs root (it becomes the other user for the flood).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "kestrella_testing/build_tree.hpp"

namespace {

using kestrella_bench::percentile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 20'000;
constexpr int kOtherUser = 65534;
constexpr int kThrottleSeconds = 1;

const std::string kBin = kestrella_testing::build_tree_path(PLATFORM_BIN);
const std::string kLabel = "com.apple.audio.coreaudiod";

// Runs root's launchctl with `args`; its standard output ("" on failure).
std::string launchctl(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string exe = kBin + "/launchctl";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::alarm(10);  // a supervisor that never answers counts as a failed answer
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

pid_t host_pid() {
  const std::string out = launchctl({"print", "system/" + kLabel});
  const auto at = out.find("pid = ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + 6));
}

// The other user's flood: every attempt without waiting (a full backlog
// refuses at once), every connection that was made held open. Writes "done"
// to `report` after the last attempt, then holds until killed.
[[noreturn]] void flood(const std::string& socket_path, int report) {
  const rlimit limit{kAttempts + 64, kAttempts + 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(255);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  for (int i = 0; i < kAttempts; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::close(fd);
  }
  [[maybe_unused]] auto w = ::write(report, "done", 4);
  for (;;) ::pause();
}

void BM_SupervisorUnderConnectionFlood(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the flood comes from a second user");
    return;
  }
  char tmpl[] = "/tmp/ksup-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::permissions(root, static_cast<fs::perms>(0755));
  ::setenv("PLATFORM_ROOT", root.c_str(), 1);
  fs::create_directories(root / "System/Library/LaunchDaemons");
  std::ofstream(root / "System/Library/LaunchDaemons" / (kLabel + ".plist"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      << "  <key>Label</key><string>" << kLabel << "</string>\n"
      << "  <key>ProgramArguments</key><array><string>" << kestrella_testing::build_tree_path(AUDIO_HOST)
      << "</string><string>--no-plugins</string><string>--socket</string><string>"
      << (root / "audio-host.sock").string() << "</string></array>\n"
      << "  <key>KeepAlive</key><true/>\n"
      << "  <key>ThrottleInterval</key><integer>" << kThrottleSeconds << "</integer>\n"
      << "</dict>\n</plist>\n";
  const std::string agent = kBin + "/launchd-agent";
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(agent.c_str(), agent.c_str(), "--system", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto finish = [&] {
    ::kill(supervisor, SIGTERM);
    ::waitpid(supervisor, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    ::unsetenv("PLATFORM_ROOT");
  };
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (host_pid() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t first = host_pid();
  if (first == 0) {
    finish();
    state.SkipWithError("the supervisor did not start the audio host");
    return;
  }
  // The host has run longer than its throttle interval: a restart is due at once.
  std::this_thread::sleep_for(std::chrono::seconds(kThrottleSeconds));

  std::vector<double> print_ms;
  double restart_ms = -1;
  for (auto _ : state) {
    int report[2];
    if (::pipe(report) != 0) break;
    const std::string socket_path = (root / "var/run/launchd-system/control.sock").string();
    const pid_t other = ::fork();
    if (other == 0) {
      ::close(report[0]);
      flood(socket_path, report[1]);
    }
    ::close(report[1]);
    bool flood_done = false;
    int after = 0;
    bool killed = false;
    Clock::time_point killed_at{};
    // Root asks while the attempts go on and for a while after.
    while (after < 20) {
      pollfd p{report[0], POLLIN, 0};
      if (!flood_done && ::poll(&p, 1, 0) == 1) flood_done = true;
      const auto t0 = Clock::now();
      const std::string out = launchctl({"print", "system/" + kLabel});
      print_ms.push_back(out.empty() ? 1e9 : std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!killed) {
        ::kill(first, SIGKILL);
        killed = true;
        killed_at = Clock::now();
      } else if (restart_ms < 0) {
        const auto at = out.find("pid = ");
        const pid_t now = at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + 6));
        if (now > 0 && now != first) {
          restart_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed_at).count();
        }
      }
      if (flood_done) ++after;
      if (Clock::now() - killed_at > std::chrono::seconds(60)) break;
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::close(report[0]);
  }
  finish();
  state.counters["print_p50_ms"] = percentile(print_ms, 50);
  state.counters["print_max_ms"] = percentile(print_ms, 100);
  state.counters["prints"] = static_cast<double>(print_ms.size());
  state.counters["restart_ms"] = restart_ms;
  state.counters["throttle_ms"] = kThrottleSeconds * 1000.0;
}
BENCHMARK(BM_SupervisorUnderConnectionFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
