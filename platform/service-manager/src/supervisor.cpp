#include "supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fstream>

#include <fmt/format.h>

#include "platform/launch.h"
#include "platform/paths.h"

extern char** environ;

namespace service_manager {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exit status recorded when a job's program could not be started (EX_CONFIG).
constexpr int SPAWN_FAILED_STATUS = 78;
// Statuses launchctl exits with; callers compare them with 0 only, the
// numbers follow the errno-style codes users of launchctl know.
constexpr int ST_NO_FILE = 2;
constexpr int ST_IO = 5;
constexpr int ST_USAGE = 64;
constexpr int ST_NOT_PERMITTED = 1;
constexpr int ST_NO_SERVICE = 113;

constexpr std::string_view USAGE =
    "Usage: launchctl <subcommand> ...\n"
    "Subcommands:\n"
    "\tbootstrap <domain> <plist-path>...   load and start services\n"
    "\tbootout <service-target> | <domain> <plist-path-or-label>...\n"
    "\t                                     stop and unload services\n"
    "\tkickstart [-k] [-p] <service-target> start a service (-k: kill the running instance first)\n"
    "\tprint <service-target> | <domain>    show a service or a domain\n"
    "\tload [-w] [-F] <plist-path>...       legacy form of bootstrap into this user's domain\n"
    "\tunload [-w] <plist-path>...          legacy form of bootout\n"
    "\tlist [<label>]                       list services, or show one\n"
    "\tapprove system/<label>               allow a registered application service to run (root)\n"
    "A domain is gui/<uid>, user/<uid> or system; a service target is <domain>/<label>.\n";

Reply usage(std::string message = {}) {
  return Reply{ST_USAGE, "", (message.empty() ? "" : message + "\n") + std::string(USAGE)};
}

std::string absolute(const std::string& path, const std::string& cwd) {
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  return (fs::path(cwd) / path).lexically_normal().string();
}

std::optional<uid_t> parse_uid(std::string_view text) {
  unsigned long value = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || value > 0xFFFFFFFEul) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

std::string not_found(const std::string& label, const std::string& domain) {
  return fmt::format("Could not find service \"{}\" in domain for {}\n", label, domain);
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    return fmt::format("(signal) SIG{}: {}", name != nullptr ? name : "?", sig);
  }
  return std::to_string(WEXITSTATUS(status));
}

// What `list` shows as the status: the exit status, or minus the signal.
int list_status(const std::optional<int>& status) {
  if (!status) return 0;
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

// The program to run: a name without '/' is searched along PATH.
std::expected<std::string, int> resolve_program(const std::string& program, const std::string& path_env) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) return std::unexpected(errno);
    return program;
  }
  std::string_view rest = path_env;
  int last_error = ENOENT;
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno != ENOENT && errno != ENOTDIR) last_error = errno;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(last_error);
}

// Reported by a child whose set-up failed before exec.
struct ChildFailure {
  int stage;
  int error;
};
enum Stage { STAGE_STDIN, STAGE_STDOUT, STAGE_STDERR, STAGE_CWD, STAGE_EXEC };

// Starts the job's process in a session of its own; the error text says
// what failed.
std::expected<pid_t, std::string> spawn(const JobSpec& spec, int activation_fd) {
  std::vector<std::string> env_strings;
  std::string path_env = "/usr/bin:/bin";
  auto overridden = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view key = entry.substr(0, eq);
    return std::ranges::any_of(spec.environment, [&](const auto& kv) { return kv.first == key; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) env_strings.emplace_back(*e);
  }
  for (const auto& [key, value] : spec.environment) env_strings.push_back(key + "=" + value);
  for (const std::string& entry : env_strings) {
    if (entry.starts_with("PATH=")) path_env = entry.substr(5);
  }
  auto program = resolve_program(spec.program, path_env);
  if (!program) return std::unexpected(fmt::format("{}: {}", spec.program, std::strerror(program.error())));

  std::vector<char*> argv;
  for (const std::string& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* out_path = spec.stdout_path ? spec.stdout_path->c_str() : "/dev/null";
  const char* err_path = spec.stderr_path ? spec.stderr_path->c_str() : "/dev/null";
  const char* cwd = spec.working_directory ? spec.working_directory->c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(fmt::format("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int stage) {
      const ChildFailure failure{stage, errno};
      [[maybe_unused]] const auto n = ::write(report[1], &failure, sizeof failure);
      ::_exit(SPAWN_FAILED_STATUS);
    };
    ::setsid();
    // A supervisor that dies takes its jobs along instead of leaving them
    // behind (tests and demos start and kill supervisors freely).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(SPAWN_FAILED_STATUS);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) fail(STAGE_STDIN);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || ::dup2(out, 1) < 0) fail(STAGE_STDOUT);
    const int err = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err < 0 || ::dup2(err, 2) < 0) fail(STAGE_STDERR);
    if (cwd != nullptr && ::chdir(cwd) != 0) fail(STAGE_CWD);
    // A service's listener is the job's descriptor 3.
    if (activation_fd == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (activation_fd >= 0 && ::dup2(activation_fd, 3) < 0) {
      fail(STAGE_EXEC);
    }
    // The supervisor waits on the listener without blocking; the job gets
    // it as an ordinary blocking socket.
    if (activation_fd >= 0) ::fcntl(3, F_SETFL, ::fcntl(3, F_GETFL) & ~O_NONBLOCK);
    // Nothing else of the supervisor's (control socket, clients) reaches the job.
    ::close_range(activation_fd >= 0 ? 4 : 3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(program->c_str(), argv.data(), envp.data());
    fail(STAGE_EXEC);
  }
  ::close(report[1]);
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // exec succeeded
  // The child ended itself; reaping it here keeps its status out of the
  // exit handling of running jobs.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  static constexpr const char* what[] = {"standard input", "standard output path", "standard error path",
                                         "working directory", "exec"};
  const std::string subject = failure.stage == STAGE_STDOUT   ? std::string(out_path)
                              : failure.stage == STAGE_STDERR ? std::string(err_path)
                              : failure.stage == STAGE_CWD    ? std::string(cwd)
                                                              : *program;
  return std::unexpected(fmt::format("{} {}: {}", what[failure.stage], subject, std::strerror(failure.error)));
}

void log(const std::string& text) {
  const std::string line = "launchd-agent: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Supervisor::Supervisor(asio::io_context& io, uid_t uid, std::string socket_path, bool system)
    : io_(io),
      uid_(uid),
      socket_path_(std::move(socket_path)),
      acceptor_(io),
      signals_(io, SIGCHLD, SIGTERM, SIGINT),
      system_(system) {}

std::expected<void, std::string> Supervisor::start() {
  std::error_code fec;
  fs::create_directories(fs::path(socket_path_).parent_path(), fec);
  if (fec)
    return std::unexpected(
        fmt::format("cannot create {}: {}", fs::path(socket_path_).parent_path().string(), fec.message()));
  // Every user may read the system domain; only root may change it, which
  // the supervisor decides per request from the caller's credentials.
  fs::permissions(fs::path(socket_path_).parent_path(), system_ ? static_cast<fs::perms>(0755) : fs::perms::owner_all,
                  fec);
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", socket_path_));
  }
  // Only one supervisor per socket: a live one answers a connect, a stale
  // socket file (left by a killed supervisor) refuses it and is replaced.
  {
    asio::local::stream_protocol::socket probe(io_);
    asio::error_code ec;
    probe.connect(asio::local::stream_protocol::endpoint(socket_path_), ec);
    if (!ec) return std::unexpected(fmt::format("another supervisor is serving {}", socket_path_));
    if (ec == asio::error::connection_refused) ::unlink(socket_path_.c_str());
  }
  asio::error_code ec;
  acceptor_.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor_.bind(asio::local::stream_protocol::endpoint(socket_path_), ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot serve {}: {}", socket_path_, ec.message()));
  if (system_) ::chmod(socket_path_.c_str(), 0666);
  accept();
  watch_signals();
  return {};
}

void Supervisor::load_folder(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".plist") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  for (const fs::path& file : files) {
    auto job = load_job_file(file.string());
    if (!job) {
      log(fmt::format("{}: {}", file.string(), job.error().message));
      continue;
    }
    if (!add(std::move(*job), file.string())) log(fmt::format("{}: service already loaded", file.string()));
  }
}

void Supervisor::accept() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      struct Connection {
        explicit Connection(asio::local::stream_protocol::socket s) : socket(std::move(s)), buffer(MAX_LINE) {}
        asio::local::stream_protocol::socket socket;
        asio::streambuf buffer;
        std::string reply;
      };
      auto conn = std::make_shared<Connection>(std::move(socket));
      ucred cred{};
      socklen_t cred_len = sizeof cred;
      // Unknown credentials count as an unprivileged caller.
      if (::getsockopt(conn->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
        cred.uid = static_cast<uid_t>(-1);
      }
      const uid_t peer = cred.uid;
      asio::async_read_until(
          conn->socket, conn->buffer, '\n', [this, conn, peer](const asio::error_code& rec, std::size_t n) {
            if (rec) return;  // closed early or over-long: nothing to answer
            std::string line(asio::buffers_begin(conn->buffer.data()), asio::buffers_begin(conn->buffer.data()) + n);
            auto respond = [conn](Reply reply) {
              conn->reply = encode(reply);
              asio::async_write(conn->socket, asio::buffer(conn->reply),
                                [conn](const asio::error_code&, std::size_t) {});
            };
            auto request = decode_request(line);
            if (!request) return respond(Reply{ST_USAGE, "", request.error() + "\n"});
            handle(*request, peer, respond);
          });
    }
    accept();
  });
}

void Supervisor::watch_signals() {
  signals_.async_wait([this](const asio::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGCHLD) {
      reap();
    } else if (!shutting_down_) {
      shutdown();
    }
    watch_signals();
  });
}

void Supervisor::reap() {
  while (true) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto owner = [pid](const JobPtr& j) { return j->pid == pid; };
    JobPtr job;
    if (auto it = std::ranges::find_if(jobs_, [&](const auto& kv) { return owner(kv.second); }); it != jobs_.end()) {
      job = it->second;
    } else if (auto st = std::ranges::find_if(stopping_, owner); st != stopping_.end()) {
      job = *st;
    }
    if (job) exited(job, status);
  }
}

void Supervisor::shutdown() {
  shutting_down_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  ::unlink(socket_path_.c_str());
  // Jobs unloaded earlier and still ending are waited for as well.
  const std::vector<JobPtr> ending = stopping_;
  const auto loaded = jobs_;
  auto remaining = std::make_shared<std::size_t>(ending.size() + loaded.size() + 1);
  auto one_done = [this, remaining] {
    if (--*remaining == 0) io_.stop();
  };
  for (const JobPtr& job : ending) stop(job, one_done);
  for (const auto& [label, job] : loaded) remove(job, one_done);
  one_done();
}

bool Supervisor::add(JobSpec spec, const std::string& path) {
  if (jobs_.contains(spec.label)) return false;
  auto job = std::make_shared<Job>(io_);
  job->spec = std::move(spec);
  job->path = path;
  jobs_.emplace(job->spec.label, job);
  bind_services(job);
  if (job->spec.run_at_load || job->spec.keep_alive.always) {
    launch(job);
  } else {
    await_caller(job);
  }
  return true;
}

void Supervisor::launch(const JobPtr& job) {
  job->restart_scheduled = false;
  job->restart_timer.cancel();
  job->last_start = Clock::now();
  ++job->runs;
  auto pid = spawn(job->spec, job->services.empty() ? -1 : job->services.front()->native_handle());
  if (pid) {
    job->pid = *pid;
    job->term_sent = false;
    return;
  }
  log(fmt::format("{}: could not start: {}", job->spec.label, pid.error()));
  job->last_wait_status = SPAWN_FAILED_STATUS << 8;
  if (job->spec.keep_alive.wants_restart(true, SPAWN_FAILED_STATUS)) {
    // Never retry a broken job in a tight loop, whatever its throttle.
    schedule_restart(job, std::chrono::seconds(1));
  }
}

void Supervisor::schedule_restart(const JobPtr& job, Clock::duration least_delay) {
  const auto due = std::max(job->last_start + job->spec.throttle_interval, Clock::now() + least_delay);
  job->restart_scheduled = true;
  job->restart_timer.expires_at(due);
  job->restart_timer.async_wait([this, weak = std::weak_ptr<Job>(job)](const asio::error_code& ec) {
    auto j = weak.lock();
    if (ec || !j || !j->loaded || j->pid != 0 || !j->restart_scheduled || shutting_down_) return;
    launch(j);
  });
}

void Supervisor::stop(const JobPtr& job, std::function<void()> then) {
  job->restart_scheduled = false;
  job->restart_timer.cancel();
  if (job->pid == 0) {
    if (then) then();
    return;
  }
  if (then) job->on_exit.push_back(std::move(then));
  if (job->term_sent) return;
  job->term_sent = true;
  ::kill(job->pid, SIGTERM);
  job->kill_timer.expires_after(job->spec.exit_timeout);
  job->kill_timer.async_wait([weak = std::weak_ptr<Job>(job), pid = job->pid](const asio::error_code& ec) {
    auto j = weak.lock();
    if (ec || !j || j->pid != pid) return;
    log(fmt::format("{}: did not exit within its exit time-out, killing pid {}", j->spec.label, pid));
    ::kill(pid, SIGKILL);
  });
}

void Supervisor::remove(const JobPtr& job, std::function<void()> then) {
  job->loaded = false;
  close_services(*job);
  jobs_.erase(job->spec.label);
  if (job->pid != 0) stopping_.push_back(job);
  stop(job, std::move(then));
}

void Supervisor::exited(const JobPtr& job, int wait_status) {
  const pid_t pid = job->pid;
  job->pid = 0;
  job->last_wait_status = wait_status;
  job->kill_timer.cancel();
  // What the job left running in its session ends with it.
  if (!job->spec.abandon_process_group) ::kill(-pid, SIGKILL);
  std::erase(stopping_, job);
  if (job->loaded && !shutting_down_) {
    if (job->restart_when_ended) {
      job->restart_when_ended = false;
      launch(job);
    } else if (job->spec.keep_alive.wants_restart(WIFEXITED(wait_status),
                                                  WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0)) {
      schedule_restart(job, Clock::duration::zero());
    }
    // A service job that ended is started again by its next caller.
    if (job->pid == 0 && !job->restart_scheduled) await_caller(job);
  }
  for (auto& callback : std::exchange(job->on_exit, {})) callback();
}

std::optional<Supervisor::Target> Supervisor::parse_target(const std::string& text) const {
  Target target;
  std::string_view rest = text;
  if (rest == "system" || rest.starts_with("system/")) {
    target.domain = "system";
    target.ours = system_;
    rest.remove_prefix(6);
  } else {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view kind = rest.substr(0, slash);
    if (kind != "gui" && kind != "user" && kind != "pid" && kind != "login") return std::nullopt;
    rest.remove_prefix(slash + 1);
    const auto end = rest.find('/');
    const auto uid = parse_uid(rest.substr(0, end));
    if (!uid) return std::nullopt;
    target.domain = fmt::format("{}/{}", kind, *uid);
    target.ours = !system_ && (kind == "gui" || kind == "user") && *uid == uid_;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    target.label = std::string(rest);
  }
  return target;
}

Supervisor::JobPtr Supervisor::find(const std::string& label) const {
  const auto it = jobs_.find(label);
  return it == jobs_.end() ? nullptr : it->second;
}

Supervisor::JobPtr Supervisor::find_by_path(const std::string& path) const {
  for (const auto& [label, job] : jobs_) {
    if (job->path == path) return job;
  }
  return nullptr;
}

void Supervisor::handle(const Request& request, uid_t peer, Done done) {
  // Whatever arrives while the jobs are being stopped would outlive them.
  if (shutting_down_) return done(Reply{ST_IO, "", "launchd-agent is shutting down\n"});
  if (request.args.empty()) return done(usage());
  const std::string& cmd = request.args.front();
  const std::vector<std::string> args(request.args.begin() + 1, request.args.end());
  if (system_) {
    // Reading is for everyone, and an application may ask for its own
    // service's registration; changing the system domain is root's.
    const bool open_to_all =
        cmd == "print" || cmd == "list" || cmd == "help" || cmd == "register" || cmd == "unregister" || cmd == "status";
    if (!open_to_all && peer != 0) {
      return done(Reply{ST_NOT_PERMITTED, "", fmt::format("{}: 1: Operation not permitted\n", cmd)});
    }
    if (cmd == "register") return done(cmd_register(args, request.cwd, peer));
    if (cmd == "unregister") return done(cmd_unregister(args, request.cwd, peer));
    if (cmd == "status") return done(cmd_status(args, request.cwd));
    if (cmd == "approve") return done(cmd_approve(args));
  }
  if (cmd == "bootstrap") return cmd_bootstrap(args, request.cwd, false, std::move(done));
  if (cmd == "load") return cmd_bootstrap(args, request.cwd, true, std::move(done));
  if (cmd == "bootout") return cmd_bootout(args, request.cwd, std::move(done));
  if (cmd == "unload") return cmd_unload(args, request.cwd, std::move(done));
  if (cmd == "kickstart") return cmd_kickstart(args, std::move(done));
  if (cmd == "print") return done(cmd_print(args));
  if (cmd == "list") return done(cmd_list(args));
  if (cmd == "help") return done(Reply{0, std::string(USAGE), ""});
  done(usage(fmt::format("Unrecognized subcommand: {}", cmd)));
}

void Supervisor::cmd_bootstrap(const std::vector<std::string>& args, const std::string& cwd, bool legacy, Done done) {
  std::vector<std::string> paths;
  if (legacy) {
    for (const std::string& a : args) {
      if (a == "-w" || a == "-F") continue;  // no per-user disabled list here to override
      if (a.starts_with("-")) return done(usage(fmt::format("Unknown option: {}", a)));
      paths.push_back(a);
    }
  } else {
    if (args.size() < 2) return done(usage());
    const auto domain = parse_target(args[0]);
    if (!domain || !domain->label.empty()) return done(usage("Unrecognized target specifier."));
    if (!domain->ours) return done(Reply{ST_NOT_PERMITTED, "", "Bootstrap failed: 1: Operation not permitted\n"});
    paths.assign(args.begin() + 1, args.end());
  }
  if (paths.empty()) return done(usage());
  const char* failed = legacy ? "Load failed" : "Bootstrap failed";
  Reply reply;
  for (const std::string& given : paths) {
    const std::string path = absolute(given, cwd);
    auto job = load_job_file(path);
    if (!job) {
      const bool missing = job.error().kind == LoadError::Kind::NotFound;
      reply.status = missing ? ST_NO_FILE : ST_IO;
      reply.err += fmt::format("{}: {}\n{}: {}\n", path, job.error().message, failed,
                               missing ? "2: No such file or directory" : "5: Input/output error");
      continue;
    }
    if (!add(std::move(*job), path)) {
      reply.err += fmt::format("{}: service already loaded\n", path);
      // The legacy form has always treated this as done; bootstrap refuses.
      if (!legacy) {
        reply.status = ST_IO;
        reply.err += fmt::format("{}: 5: Input/output error\n", failed);
      }
    }
  }
  done(std::move(reply));
}

void Supervisor::cmd_bootout(const std::vector<std::string>& args, const std::string& cwd, Done done) {
  if (args.empty()) return done(usage());
  const auto target = parse_target(args[0]);
  if (!target) return done(usage("Unrecognized target specifier."));
  std::vector<JobPtr> victims;
  if (!target->label.empty()) {
    if (args.size() != 1) return done(usage());
    if (JobPtr job = target->ours ? find(target->label) : nullptr) victims.push_back(job);
  } else {
    // Whole domains are not booted out; each further argument names a
    // property list, or, when no such file exists, a label.
    if (args.size() < 2) return done(usage("Booting out a whole domain is not supported."));
    if (!target->ours)
      return done(Reply{ST_NO_SERVICE, "", "Boot-out failed: 113: Could not find specified service\n"});
    for (auto it = args.begin() + 1; it != args.end(); ++it) {
      const std::string path = absolute(*it, cwd);
      JobPtr job = find_by_path(path);
      if (!job) {
        if (auto spec = load_job_file(path)) job = find(spec->label);
      }
      if (!job && it->find('/') == std::string::npos) job = find(*it);
      if (job && std::ranges::find(victims, job) == victims.end()) victims.push_back(job);
    }
  }
  if (victims.empty())
    return done(Reply{ST_NO_SERVICE, "", "Boot-out failed: 113: Could not find specified service\n"});
  auto remaining = std::make_shared<std::size_t>(victims.size());
  for (const JobPtr& job : victims) {
    remove(job, [remaining, done] {
      if (--*remaining == 0) done(Reply{});
    });
  }
}

void Supervisor::cmd_unload(const std::vector<std::string>& args, const std::string& cwd, Done done) {
  std::vector<JobPtr> victims;
  Reply reply;
  bool any_path = false;
  for (const std::string& a : args) {
    if (a == "-w") continue;
    if (a.starts_with("-")) return done(usage(fmt::format("Unknown option: {}", a)));
    any_path = true;
    const std::string path = absolute(a, cwd);
    // The file may be gone already: the job remembers where it came from.
    JobPtr job = find_by_path(path);
    if (!job) {
      if (auto spec = load_job_file(path)) job = find(spec->label);
    }
    if (!job) {
      reply.status = ST_NO_SERVICE;
      reply.err += fmt::format(
          "{}: Could not find specified service\nUnload failed: 113: Could not find specified service\n", path);
    } else if (std::ranges::find(victims, job) == victims.end()) {
      victims.push_back(job);
    }
  }
  if (!any_path) return done(usage());
  auto remaining = std::make_shared<std::size_t>(victims.size() + 1);
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  auto one_done = [remaining, shared_reply, done] {
    if (--*remaining == 0) done(*shared_reply);
  };
  for (const JobPtr& job : victims) remove(job, one_done);
  one_done();
}

void Supervisor::cmd_kickstart(const std::vector<std::string>& args, Done done) {
  bool kill_first = false;
  bool print_pid = false;
  std::optional<std::string> target_text;
  for (const std::string& a : args) {
    if (a == "-k")
      kill_first = true;
    else if (a == "-p")
      print_pid = true;
    else if (a == "-kp" || a == "-pk")
      kill_first = print_pid = true;
    else if (a.starts_with("-") || target_text)
      return done(usage());
    else
      target_text = a;
  }
  if (!target_text) return done(usage());
  const auto target = parse_target(*target_text);
  if (!target || target->label.empty()) return done(usage("Unrecognized target specifier."));
  JobPtr job = target->ours ? find(target->label) : nullptr;
  if (!job) return done(Reply{ST_NO_SERVICE, "", not_found(target->label, target->domain)});
  auto answer = [job, print_pid, done] {
    Reply reply;
    if (job->pid == 0) {
      reply.status = ST_IO;
      reply.err = fmt::format("Could not kickstart service \"{}\": 5: Input/output error\n", job->spec.label);
    } else if (print_pid) {
      reply.out = fmt::format("service spawned with pid: {}\n", job->pid);
    }
    done(std::move(reply));
  };
  if (job->pid != 0) {
    if (!kill_first) return answer();
    job->restart_when_ended = true;
    return stop(job, answer);
  }
  launch(job);
  answer();
}

std::string Supervisor::describe(const Job& job, const std::string& domain) const {
  const JobSpec& s = job.spec;
  std::string out = fmt::format("{}/{} = {{\n", domain, s.label);
  out += fmt::format("\tactive count = {}\n", job.pid != 0 ? 1 : 0);
  out += fmt::format("\tpath = {}\n", job.path);
  out += system_ ? "\ttype = LaunchDaemon\n" : "\ttype = LaunchAgent\n";
  const char* state = job.pid != 0 ? "running" : job.restart_scheduled ? "spawn scheduled" : "not running";
  out += fmt::format("\tstate = {}\n", state);
  // The pid line comes before anything a job's own texts could fill.
  if (job.pid != 0) out += fmt::format("\tpid = {}\n", job.pid);
  out += "\n";
  out += fmt::format("\tprogram = {}\n", s.program);
  out += "\targuments = {\n";
  for (const std::string& a : s.arguments) out += fmt::format("\t\t{}\n", a);
  out += "\t}\n\n";
  if (s.working_directory) out += fmt::format("\tworking directory = {}\n", *s.working_directory);
  if (s.stdout_path) out += fmt::format("\tstdout path = {}\n", *s.stdout_path);
  if (s.stderr_path) out += fmt::format("\tstderr path = {}\n", *s.stderr_path);
  if (!s.environment.empty()) {
    out += "\tenvironment = {\n";
    for (const auto& [key, value] : s.environment) out += fmt::format("\t\t{} => {}\n", key, value);
    out += "\t}\n";
  }
  out += "\n";
  out += fmt::format("\tdomain = {}\n", domain);
  out += fmt::format("\truns = {}\n", job.runs);
  out += fmt::format("\tlast exit code = {}\n",
                     job.last_wait_status ? wait_status_text(*job.last_wait_status) : "(never exited)");
  out += fmt::format("\tkeepalive = {}\n", s.keep_alive.always                                    ? "always"
                                           : s.keep_alive.successful_exit || s.keep_alive.crashed ? "conditional"
                                                                                                  : "no");
  out += fmt::format("\trun at load = {}\n", s.run_at_load ? 1 : 0);
  out += fmt::format("\tthrottle interval = {}\n", s.throttle_interval.count());
  out += fmt::format("\texit timeout = {}\n", s.exit_timeout.count());
  out += "}\n";
  return out;
}

Reply Supervisor::cmd_print(const std::vector<std::string>& args) const {
  if (args.size() != 1) return usage();
  const auto target = parse_target(args[0]);
  if (!target) return usage("Unrecognized target specifier.");
  const std::string domain_name =
      target->domain.starts_with("gui/") ? fmt::format("user gui: {}", target->domain.substr(4)) : target->domain;
  if (target->label.empty()) {
    if (!target->ours) return Reply{ST_NO_SERVICE, "", fmt::format("Could not find domain for {}\n", target->domain)};
    std::string out = fmt::format("{} = {{\n\ttype = login\n\tservices = {{\n", target->domain);
    for (const auto& [label, job] : jobs_) {
      out += fmt::format("\t\t{}\t{}\t{}\n", job->pid,
                         job->last_wait_status ? wait_status_text(*job->last_wait_status) : "-", label);
    }
    out += "\t}\n}\n";
    return Reply{0, std::move(out), ""};
  }
  JobPtr job = target->ours ? find(target->label) : nullptr;
  if (!job) return Reply{ST_NO_SERVICE, "", not_found(target->label, domain_name)};
  return Reply{0, describe(*job, target->domain), ""};
}

Reply Supervisor::cmd_list(const std::vector<std::string>& args) const {
  if (args.size() > 1) return usage();
  if (args.empty()) {
    std::string out = "PID\tStatus\tLabel\n";
    for (const auto& [label, job] : jobs_) {
      out += fmt::format("{}\t{}\t{}\n", job->pid != 0 ? std::to_string(job->pid) : "-",
                         list_status(job->last_wait_status), label);
    }
    return Reply{0, std::move(out), ""};
  }
  JobPtr job = find(args[0]);
  if (!job) return Reply{ST_NO_SERVICE, "", fmt::format("Could not find service \"{}\" in domain for port\n", args[0])};
  std::string out = "{\n";
  out += fmt::format("\t\"Label\" = \"{}\";\n", job->spec.label);
  out += fmt::format("\t\"LastExitStatus\" = {};\n", list_status(job->last_wait_status));
  if (job->pid != 0) out += fmt::format("\t\"PID\" = {};\n", job->pid);
  out += fmt::format("\t\"Program\" = \"{}\";\n", job->spec.program);
  out += "\t\"ProgramArguments\" = (\n";
  for (const std::string& a : job->spec.arguments) out += fmt::format("\t\t\"{}\";\n", a);
  out += "\t);\n};\n";
  return Reply{0, std::move(out), ""};
}

void Supervisor::bind_services(const JobPtr& job) {
  for (const std::string& name : job->spec.mach_services) {
    const std::string path = platform::mach_service_path(name);
    std::error_code fec;
    fs::create_directories(fs::path(path).parent_path(), fec);
    ::unlink(path.c_str());
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(io_);
    asio::error_code ec;
    acceptor->open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log(fmt::format("{}: cannot serve {} on {}: {}", job->spec.label, name, path, ec.message()));
      continue;
    }
    // Any user may call a service; the service decides whom it serves.
    ::chmod(path.c_str(), 0666);
    job->services.push_back(std::move(acceptor));
    job->service_paths.push_back(path);
  }
}

void Supervisor::await_caller(const JobPtr& job) {
  if (job->services.empty()) return;
  job->services.front()->async_wait(asio::socket_base::wait_read,
                                    [this, weak = std::weak_ptr<Job>(job)](const asio::error_code& ec) {
                                      auto j = weak.lock();
                                      if (ec || !j || !j->loaded || j->pid != 0 || shutting_down_) return;
                                      launch(j);
                                    });
}

void Supervisor::close_services(Job& job) {
  for (auto& acceptor : job.services) {
    asio::error_code ec;
    acceptor->close(ec);
  }
  for (const std::string& path : job.service_paths) ::unlink(path.c_str());
  job.services.clear();
  job.service_paths.clear();
}

namespace {

std::string registrations_dir() { return platform::map_path("/var/db/launchd-system/registrations"); }

// True when only root can change what `path` names: every folder on the way
// and the file itself belong to root and are no link, and no folder lets
// others write in it unless it is sticky (as /tmp is: others' entries stay
// put). What such a path names now is what it names when the job starts.
bool root_controlled(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::string at;
  std::string_view rest(path);
  while (true) {
    struct stat st {};
    if (::lstat(at.empty() ? "/" : at.c_str(), &st) != 0 || st.st_uid != 0) return false;
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    if (last) return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0;
    if (!S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    rest.remove_prefix(rest.find_first_not_of('/'));
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name == "." || name == "..") return false;
    at += "/";
    at += name;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
}

}  // namespace

void Supervisor::save_registration(const std::string& label, const Registration& registration) const {
  std::error_code ec;
  fs::create_directories(registrations_dir(), ec);
  std::ofstream(fs::path(registrations_dir()) / label, std::ios::trunc)
      << registration.plist << "\n"
      << (registration.approved ? "approved" : "pending") << "\n"
      << registration.owner << "\n";
}

void Supervisor::load_registrations(bool approve_all) {
  approve_all_ = approve_all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(registrations_dir(), ec)) {
    std::ifstream in(entry.path());
    Registration registration;
    std::string state;
    if (!std::getline(in, registration.plist) || !std::getline(in, state)) continue;
    registration.approved = state == "approved" || approve_all_;
    // Registrations written before owners were kept count as root's.
    std::string owner;
    if (std::getline(in, owner)) registration.owner = parse_uid(owner).value_or(0);
    const std::string label = entry.path().filename().string();
    registrations_[label] = registration;
    if (!registration.approved) continue;
    auto job = load_job_file(registration.plist);
    if (!job) {
      log(fmt::format("{}: {}", registration.plist, job.error().message));
      continue;
    }
    add(std::move(*job), registration.plist);
  }
}

Reply Supervisor::cmd_register(const std::vector<std::string>& args, const std::string& cwd, uid_t peer) {
  if (args.size() != 1) return usage();
  const std::string path = absolute(args[0], cwd);
  if (bundle_of_plist(path).empty()) {
    return Reply{ST_NOT_PERMITTED, "", "Only a property list inside an application bundle can be registered\n"};
  }
  auto job = load_job_file(path);
  if (!job) {
    return Reply{job.error().kind == LoadError::Kind::NotFound ? ST_NO_FILE : ST_IO, "",
                 fmt::format("{}: {}\n", path, job.error().message)};
  }
  const std::string label = job->label;
  // A job of the system domain runs as root: apart from root, only a bundle
  // that nobody but root can change (its property list and its program) may
  // ask for one, under the name its property list carries.
  if (peer != 0 &&
      (!root_controlled(path) || !root_controlled(job->program) || fs::path(path).filename() != label + ".plist")) {
    return Reply{ST_NOT_PERMITTED, "", fmt::format("{}: Operation not permitted\n", label)};
  }
  auto it = registrations_.find(label);
  if (it != registrations_.end() && it->second.plist != path) {
    return Reply{ST_IO, "", fmt::format("{}: another bundle has registered this service\n", label)};
  }
  if (it != registrations_.end() && peer != 0 && peer != it->second.owner) {
    return Reply{ST_NOT_PERMITTED, "", fmt::format("{}: Operation not permitted\n", label)};
  }
  const bool fresh = it == registrations_.end();
  Registration& registration = registrations_[label];
  registration.plist = path;
  registration.approved = registration.approved || approve_all_;
  if (fresh) registration.owner = peer;
  save_registration(label, registration);
  if (registration.approved && !find(label)) add(std::move(*job), path);
  return Reply{0, "", ""};
}

Reply Supervisor::cmd_unregister(const std::vector<std::string>& args, const std::string& cwd, uid_t peer) {
  if (args.size() != 1) return usage();
  const std::string path = absolute(args[0], cwd);
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (it->second.plist != path) continue;
    const std::string label = it->first;
    if (peer != 0 && peer != it->second.owner) {
      return Reply{ST_NOT_PERMITTED, "", fmt::format("{}: Operation not permitted\n", label)};
    }
    registrations_.erase(it);
    std::error_code ec;
    fs::remove(fs::path(registrations_dir()) / label, ec);
    if (JobPtr job = find(label)) remove(job, nullptr);
    return Reply{0, "", ""};
  }
  return Reply{ST_NO_SERVICE, "", fmt::format("{}: Could not find specified service\n", path)};
}

Reply Supervisor::cmd_status(const std::vector<std::string>& args, const std::string& cwd) const {
  if (args.size() != 1) return usage();
  const std::string path = absolute(args[0], cwd);
  for (const auto& [label, registration] : registrations_) {
    if (registration.plist == path) return Reply{0, registration.approved ? "enabled\n" : "requires approval\n", ""};
  }
  return Reply{0, "not registered\n", ""};
}

Reply Supervisor::cmd_approve(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  const auto target = parse_target(args[0]);
  if (!target || target->domain != "system" || target->label.empty()) {
    return usage("Unrecognized target specifier.");
  }
  auto it = registrations_.find(target->label);
  if (it == registrations_.end()) return Reply{ST_NO_SERVICE, "", not_found(target->label, "system")};
  it->second.approved = true;
  save_registration(target->label, it->second);
  if (!find(target->label)) {
    auto job = load_job_file(it->second.plist);
    if (!job) return Reply{ST_IO, "", fmt::format("{}: {}\n", it->second.plist, job.error().message)};
    add(std::move(*job), it->second.plist);
  }
  return Reply{0, "", ""};
}

}  // namespace service_manager
