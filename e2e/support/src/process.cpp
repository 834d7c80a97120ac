/*
 * Starts child processes with their output in files, waits for them and stops them. spawn gives a
 * Process that owns its child: running reaps the child once and stores the exit code in exit_, and
 * signal, wait and stop go by that record. Destroying a Process or assigning over it stops its
 * child. run builds on these for a command that should finish, and gives back its status and
 * output.
 */
#include "kestrella_e2e/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace kestrella_e2e {

namespace fs = std::filesystem;

// Checks once more after the deadline, so a condition met during the last sleep still counts and a
// limit of 0 still checks once. The limit does not cut short a slow condition.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // The name is the text before '=', or the whole entry without one. With {"A=1", "B"}, A is
    // replaced and B is taken out of the environment.
    for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  for (const auto& o : overrides) {
    if (o.find('=') != std::string::npos) env.push_back(o);
  }
  return env;
}

Process Process::spawn(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text,
                       const fs::path& out, const fs::path& err) {
  // posix_spawn wants writable char pointers. They point into these copies, which must not change
  // until the call is over.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = env_text;
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets a restarted process add to the log of the one before.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that stopping it never reaches the test.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  Process p;
  p.pid_ = pid;
  p.out_ = out;
  p.err_ = err;
  return p;
}

Process::~Process() { stop(2s); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop(2s);
    pid_ = std::exchange(other.pid_, -1);
    exit_ = std::exchange(other.exit_, std::nullopt);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A signal is reported as the shell does it: SIGKILL, number 9, gives 137. Once reaped, the
    // pid is free for reuse, so exit_ must be set here to keep later kill and waitpid calls off
    // it.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_;
  wait_until([&] { return !running(); }, limit);
  return exit_;
}

// Can block for the grace period plus 5 s. The signals go to the process itself, not to its group.
void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || !running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait(grace)) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& scratch,
              std::chrono::milliseconds limit) {
  // Keeps the file names apart when several calls share a scratch directory, also from different
  // threads.
  static std::atomic<int> counter{0};
  const int n = counter++;
  const fs::path out = scratch / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".out");
  const fs::path err = scratch / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".err");
  RunResult result;
  {
    Process p = Process::spawn(argv, env, out, err);
    auto code = p.wait(limit);
    if (!code) {
      p.signal(SIGKILL);
      code = p.wait(5s);
    }
    // A command that overran the limit and was killed reports 137; -1 means that it could not be
    // reaped even then.
    result.status = code.value_or(-1);
  }
  result.out = read_file(out);
  result.err = read_file(err);
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(err, ignored);
  return result;
}

}  // namespace kestrella_e2e
