#pragma once
// Child processes for tests that drive the real binaries: spawned without a
// shell, output to files, always reaped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrella_e2e {

using namespace std::chrono_literals;

// Polls `condition` every few milliseconds until it holds or `limit` passes;
// returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

std::string read_file(const std::filesystem::path& path);

// The environment of this process with `overrides` ("NAME=value") applied;
// a name given as "NAME" alone is removed.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

class Process {
 public:
  Process() = default;
  // Starts argv[0] (a path) with the environment; stdin is /dev/null, stdout
  // and stderr go to the given files (appended). Throws on spawn failure.
  static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& out, const std::filesystem::path& err);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig) const;
  // Exit code, or 128 + signal; none when it did not end within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 15s);
  // SIGTERM, then SIGKILL after `grace`; reaps.
  void stop(std::chrono::milliseconds grace = 5s);
  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::filesystem::path out_, err_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (killed after `limit`).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::filesystem::path& scratch_dir, std::chrono::milliseconds limit = 15s);

// A process stopped by SIGSTOP until the scope ends (or resume()), whatever
// fails on the way: a test never leaves the machine with it stopped.
struct StoppedProcess {
  explicit StoppedProcess(pid_t p) : pid(p) { stopped = ::kill(pid, SIGSTOP) == 0; }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  void resume() {
    if (stopped) ::kill(pid, SIGCONT);
    stopped = false;
  }
  ~StoppedProcess() { resume(); }
  pid_t pid;
  bool stopped = false;
};

}  // namespace kestrella_e2e
