// authexec: the stand-in's runner of administrator-privileged scripts. The
// system would show its password prompt and run the script as root; here
// the prompt's answer is scripted and the steps run as the caller.
//
//   authexec < steps.json
//
// Standard input holds the script as argument vectors, one per step:
//   [["mkdir", "-p", "/Library/Audio/Plug-Ins/HAL"], ["rm", "-rf", "..."]]
// No shell is involved, so a path may hold quotes, blanks or newlines.
// A bare program name is searched along the fixed "/usr/bin:/bin:/usr/sbin:
// /sbin" (as an administrator script would), never along the caller's PATH.
//
// PLATFORM_ADMIN_ANSWER gives the prompt's answer for this run: "allow"
// runs the steps; "cancel", or the variable unset, runs nothing. When
// PLATFORM_ADMIN_LOG names a file, each run appends one JSON line to it:
// {"answer": "allow"|"cancel", "steps": [...]}.
//
// The steps run in order, with standard input on /dev/null and the
// caller's environment, and the first that fails stops the script.
// Standard output carries one JSON object:
//   {"result": "<last step's output>"}                     exit status 0
//   {"errorNumber": -128, "errorMessage": "User canceled."} exit status 1
//   {"errorNumber": 1, "errorMessage": "<the step's stderr>"} exit status 1
// A script that is not such JSON is refused with a line on standard error
// and exit status 64, before the prompt and without running anything.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Step = std::vector<std::string>;

constexpr int kUserCanceled = -128;
constexpr const char* kSystemPath[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

struct StepResult {
  bool ok = false;
  std::string out;
  std::string err;
};

std::optional<std::vector<Step>> parse_script(const std::string& text, std::string& why) {
  Json script = Json::parse(text, nullptr, false);
  if (script.is_discarded() || !script.is_array()) {
    why = "the script is a JSON array of steps, each an array of strings";
    return std::nullopt;
  }
  std::vector<Step> steps;
  for (const Json& step : script) {
    if (!step.is_array() || step.empty()) {
      why = "every step is a non-empty array of strings";
      return std::nullopt;
    }
    Step argv;
    for (const Json& word : step) {
      if (!word.is_string()) {
        why = "every step is a non-empty array of strings";
        return std::nullopt;
      }
      argv.push_back(word.get<std::string>());
    }
    if (argv.front().empty()) {
      why = "a step names no program";
      return std::nullopt;
    }
    steps.push_back(std::move(argv));
  }
  return steps;
}

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// The program a step names: a path as given, a bare name along the system's
// own folders.
std::optional<std::string> resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  for (const char* dir : kSystemPath) {
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Reads both pipes until both are closed, so the step never stalls on a
// full one.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

StepResult run_step(const Step& step) {
  StepResult result;
  const auto program = resolve(step.front());
  if (!program) {
    result.err = step.front() + ": command not found";
    return result;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const std::string& word : step) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = step.front() + ": " + std::strerror(spawned);
    return result;
  }
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.out = trim_end(std::move(result.out));
  result.err = trim_end(std::move(result.err));
  if (!result.ok && result.err.empty()) {
    result.err = WIFSIGNALED(status) ? "The command was terminated by signal " + std::to_string(WTERMSIG(status)) + "."
                                     : "The command exited with a non-zero status.";
  }
  return result;
}

// A step's output or a path need not be UTF-8; such bytes become U+FFFD
// rather than ending the run.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void record(const char* answer, const std::vector<Step>& steps) {
  const char* log = std::getenv("PLATFORM_ADMIN_LOG");
  if (log == nullptr || *log == '\0') return;
  std::ofstream out(log, std::ios::app);
  out << dump(Json{{"answer", answer}, {"steps", steps}}) << '\n';
}

int report_error(int number, const std::string& message) {
  std::cout << dump(Json{{"errorNumber", number}, {"errorMessage", message}}) << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cerr << "usage: " << argv[0] << " < steps.json  (the script comes on standard input)\n";
    return 64;
  }
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  std::string why;
  const auto steps = parse_script(text, why);
  if (!steps) {
    std::cerr << "authexec: " << why << '\n';
    return 64;
  }
  const char* answer = std::getenv("PLATFORM_ADMIN_ANSWER");
  const std::string given = answer == nullptr ? "cancel" : answer;
  if (given != "allow" && given != "cancel") {
    std::cerr << "authexec: PLATFORM_ADMIN_ANSWER is \"allow\" or \"cancel\", not \"" << given << "\"\n";
    return 64;
  }
  record(given.c_str(), *steps);
  if (given == "cancel") return report_error(kUserCanceled, "User canceled.");
  std::string last_output;
  for (const Step& step : *steps) {
    StepResult result = run_step(step);
    if (!result.ok) return report_error(1, result.err);
    last_output = std::move(result.out);
  }
  std::cout << dump(Json{{"result", last_output}}) << '\n';
  return 0;
}
