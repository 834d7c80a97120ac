#include "supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <ranges>
#include <utility>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/launch.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/users.h"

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

// A word of the request as a reply repeats it: its start only when long.
std::string shown(std::string_view word, std::size_t limit = 64) {
  if (word.size() <= limit) return std::string(word);
  return fmt::format("{}... ({} bytes)", word.substr(0, limit), word.size());
}

// A path of the request, or made from its working folder, as a reply
// repeats it: as much as of a word, from its end, where its name is.
std::string shown_path(std::string_view path, std::size_t limit = 64) {
  if (path.size() <= limit) return std::string(path);
  return fmt::format("...{} ({} bytes)", path.substr(path.size() - limit), path.size());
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

// Makes the missing folders of `path` with `mode` (whatever the umask says),
// leaving existing ones as they are.
void make_folders(const fs::path& path, mode_t mode) {
  fs::path at;
  for (const fs::path& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0) ::chmod(at.c_str(), mode);
  }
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
      accept_backoff_(io),
      system_(system) {
  handover_->io = &io_;
}

Supervisor::~Supervisor() {
  // A file still being read when the supervisor ends hands its result to
  // nobody.
  const std::lock_guard lock(handover_->mutex);
  handover_->io = nullptr;
}

std::expected<void, std::string> Supervisor::start() {
  const fs::path folder = fs::path(socket_path_).parent_path();
  // Folders on the way are made as the system has them, whatever the umask.
  make_folders(folder.parent_path(), 0755);
  // Every user may read the system domain; only root may change it, which
  // the supervisor decides per request from the caller's credentials. A
  // user's folder is theirs alone: it lies in a shared folder where anyone
  // could have made it first, and whoever owns it could answer this user's
  // launchctl in the supervisor's place.
  const mode_t mode = system_ ? 0755 : 0700;
  const bool made = ::mkdir(folder.c_str(), mode) == 0;
  if (!made && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    return std::unexpected(fmt::format("{} is not a folder of this user's ({}): refusing to serve", folder.string(),
                                       std::strerror(errno)));
  }
  struct stat st {};
  const bool statted = ::fstat(dir, &st) == 0;
  // The umask may have taken bits from the mode of a folder made just now;
  // the system folder, root's own, gets its mode back whoever made it so.
  if (statted && (made || system_) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
    ::fchmod(dir, mode);
    st.st_mode = (st.st_mode & ~07777u) | mode;
  }
  ::close(dir);
  if (!statted || st.st_uid != ::geteuid() || (st.st_mode & 07777) != mode) {
    return std::unexpected(fmt::format(
        "{} belongs to uid {} with mode {:04o}, not to uid {} with mode {:04o}: refusing to serve; remove it "
        "and start again",
        folder.string(), st.st_uid, st.st_mode & 07777, ::geteuid(), mode));
  }
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", socket_path_));
  }
  // Descriptors for jobs and callers: as many as the hard limit allows.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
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
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors or memory: try again once some are back instead
      // of failing the same accept in a tight loop.
      log(fmt::format("accepting a connection failed: {}; trying again shortly", ec.message()));
      accept_backoff_.expires_after(std::chrono::milliseconds(100));
      accept_backoff_.async_wait([this](const asio::error_code& wec) {
        if (!wec && acceptor_.is_open()) accept();
      });
      return;
    }
    if (!ec) serve(std::move(socket));
    accept();
  });
}

void Supervisor::serve(asio::local::stream_protocol::socket socket) {
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  // Unknown credentials count as an unprivileged caller.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    cred.uid = static_cast<uid_t>(-1);
    cred.gid = static_cast<gid_t>(-1);
  }
  const Peer peer{cred.uid, cred.gid};
  ConnectionCounts& counts = *counts_;
  // Root and the user at the console each draw on connections of their own.
  enum class Pool { Root, Console, Others };
  const Pool pool = peer.uid == 0 ? Pool::Root : peer.uid == platform::console_user() ? Pool::Console : Pool::Others;
  bool room = false;
  switch (pool) {
    case Pool::Root:
      room = counts.root < kRootConnections;
      break;
    case Pool::Console:
      room = counts.console < kConsoleConnections;
      break;
    case Pool::Others:
      room = counts.others < kMaxConnections && counts.per_user[peer.uid] < kMaxConnectionsPerUser;
      break;
  }
  if (!room) {
    if (pool == Pool::Others && counts.per_user[peer.uid] == 0) counts.per_user.erase(peer.uid);
    // Closed at once (the socket goes out of scope); reported at most once
    // a minute, so a flood does not fill the log either.
    ++counts.refused;
    const auto now = Clock::now();
    if (now - counts.last_report >= std::chrono::minutes(1)) {
      log(fmt::format("connection limit reached: refused {} connection(s), the last from uid {}", counts.refused,
                      peer.uid));
      counts.refused = 0;
      counts.last_report = now;
    }
    return;
  }
  struct Connection {
    Connection(asio::local::stream_protocol::socket s, std::shared_ptr<ConnectionCounts> c, uid_t u, Pool p)
        : socket(std::move(s)),
          deadline(socket.get_executor()),
          buffer(MAX_LINE),
          counts(std::move(c)),
          uid(u),
          pool(p) {
      ++slot();
      if (pool == Pool::Others) ++counts->per_user[uid];
    }
    ~Connection() {
      --slot();
      if (pool == Pool::Others && --counts->per_user[uid] <= 0) counts->per_user.erase(uid);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int& slot() {
      switch (pool) {
        case Pool::Root:
          return counts->root;
        case Pool::Console:
          return counts->console;
        case Pool::Others:
          break;
      }
      return counts->others;
    }
    // Closes the connection when `after` passes before the next cancel.
    void close_after(std::chrono::steady_clock::duration after, const std::shared_ptr<Connection>& self) {
      deadline.expires_after(after);
      deadline.async_wait([weak = std::weak_ptr<Connection>(self)](const asio::error_code& ec) {
        if (ec) return;
        if (auto c = weak.lock()) {
          asio::error_code ignored;
          c->socket.close(ignored);
        }
      });
    }
    asio::local::stream_protocol::socket socket;
    asio::steady_timer deadline;
    asio::streambuf buffer;
    std::string reply;
    std::shared_ptr<ConnectionCounts> counts;
    uid_t uid;
    Pool pool;
  };
  auto conn = std::make_shared<Connection>(std::move(socket), counts_, peer.uid, pool);
  // A caller that holds its connection without asking loses it.
  conn->close_after(kRequestArrival, conn);
  asio::async_read_until(
      conn->socket, conn->buffer, '\n', [this, conn, peer](const asio::error_code& rec, std::size_t n) {
        conn->deadline.cancel();
        if (rec) return;  // closed early, over-long or too slow: nothing to answer
        std::string line(asio::buffers_begin(conn->buffer.data()), asio::buffers_begin(conn->buffer.data()) + n);
        auto respond = [conn](Reply reply) {
          conn->reply = encode(reply);
          // Nor does one that leaves its reply unread keep the connection
          // (and the reply's memory).
          conn->close_after(kReplyDelivery, conn);
          asio::async_write(conn->socket, asio::buffer(conn->reply),
                            [conn](const asio::error_code&, std::size_t) { conn->deadline.cancel(); });
        };
        auto request = decode_request(line);
        if (!request) return respond(Reply{ST_USAGE, "", shown(request.error(), 512) + "\n"});
        handle(*request, peer, respond);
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

void Supervisor::handle(const Request& request, Peer peer, Done done) {
  // Whatever arrives while the jobs are being stopped would outlive them.
  if (shutting_down_) return done(Reply{ST_IO, "", "launchd-agent is shutting down\n"});
  if (request.args.empty()) return done(usage());
  // No word of a request is longer than a path can be, nor is its working
  // folder; a reply repeats at most the start of each, and of a path made
  // from them, so a big request cannot make a big reply.
  if (std::ranges::any_of(request.args, [](const std::string& a) { return a.size() > PATH_MAX; })) {
    return done(usage("An argument is too long."));
  }
  if (request.cwd.size() > PATH_MAX) return done(usage("The working folder is too long."));
  const std::string& cmd = request.args.front();
  const std::vector<std::string> args(request.args.begin() + 1, request.args.end());
  if (system_) {
    // Reading is for everyone, and an application may ask for its own
    // service's registration; changing the system domain is root's.
    const bool open_to_all =
        cmd == "print" || cmd == "list" || cmd == "help" || cmd == "register" || cmd == "unregister" || cmd == "status";
    if (!open_to_all && peer.uid != 0) {
      return done(Reply{ST_NOT_PERMITTED, "", fmt::format("{}: 1: Operation not permitted\n", cmd)});
    }
    if (cmd == "register") return cmd_register(args, request.cwd, peer, std::move(done));
    if (cmd == "unregister") return cmd_unregister(args, request.cwd, peer, std::move(done));
    if (cmd == "status") return cmd_status(args, request.cwd, peer, std::move(done));
    if (cmd == "approve") return cmd_approve(args, std::move(done));
  }
  if (cmd == "bootstrap") return cmd_bootstrap(args, request.cwd, false, std::move(done));
  if (cmd == "load") return cmd_bootstrap(args, request.cwd, true, std::move(done));
  if (cmd == "bootout") return cmd_bootout(args, request.cwd, std::move(done));
  if (cmd == "unload") return cmd_unload(args, request.cwd, std::move(done));
  if (cmd == "kickstart") return cmd_kickstart(args, std::move(done));
  if (cmd == "print") return done(cmd_print(args));
  if (cmd == "list") return done(cmd_list(args));
  if (cmd == "help") return done(Reply{0, std::string(USAGE), ""});
  done(usage(fmt::format("Unrecognized subcommand: {}", shown(cmd))));
}

void Supervisor::cmd_bootstrap(const std::vector<std::string>& args, const std::string& cwd, bool legacy, Done done) {
  std::vector<std::string> paths;
  if (legacy) {
    for (const std::string& a : args) {
      if (a == "-w" || a == "-F") continue;  // no per-user disabled list here to override
      if (a.starts_with("-")) return done(usage(fmt::format("Unknown option: {}", shown(a))));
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
      reply.err += fmt::format("{}: {}\n{}: {}\n", shown_path(path), job.error().message, failed,
                               missing ? "2: No such file or directory" : "5: Input/output error");
      continue;
    }
    if (!add(std::move(*job), path)) {
      reply.err += fmt::format("{}: service already loaded\n", shown_path(path));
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
    if (a.starts_with("-")) return done(usage(fmt::format("Unknown option: {}", shown(a))));
    any_path = true;
    const std::string path = absolute(a, cwd);
    // The file may be gone already: the job remembers where it came from.
    JobPtr job = find_by_path(path);
    if (!job) {
      if (auto spec = load_job_file(path)) job = find(spec->label);
    }
    if (!job) {
      reply.status = ST_NO_SERVICE;
      reply.err +=
          fmt::format("{}: Could not find specified service\nUnload failed: 113: Could not find specified service\n",
                      shown_path(path));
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
    make_folders(fs::path(path).parent_path(), 0755);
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

// The system supervisor's records of application registrations: one file
// per label in a folder only root can read or change.
std::string registrations_dir() { return platform::map_path("/var/db/launchd-system/registrations"); }

// True when only root can change what `path` names: every folder on the way
// and the last entry itself belong to root and are no link, and no folder
// lets others write in it unless it is sticky (as /tmp is: others' entries
// stay put). The last entry is a regular file not writable by others, or
// with `folder`, a folder nobody else may write in. What such a path names
// now is what it names when the job starts.
bool root_controlled(const std::string& path, bool folder = false) {
  if (path.empty() || path.front() != '/') return false;
  std::string at;
  std::string_view rest(path);
  while (true) {
    struct stat st {};
    if (::lstat(at.empty() ? "/" : at.c_str(), &st) != 0 || st.st_uid != 0) return false;
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    if (last) {
      if (folder) return S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0;
      return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0;
    }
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

// A job of the system domain runs as root: apart from root, only a bundle
// that nobody but root can change (its property list and its program) may
// ask for one, under the name its property list carries.
bool may_register(uid_t by, const std::string& plist, const JobSpec& job) {
  return by == 0 ||
         (root_controlled(plist) && root_controlled(job.program) && fs::path(plist).filename() == job.label + ".plist");
}

// Root, the user at the console or an administrator.
bool may_manage_system_jobs(uid_t uid, gid_t gid) {
  return uid == 0 || uid == platform::console_user() || platform::is_administrator(uid, gid);
}

// A label names a record file: nothing that could lead out of the folder.
bool usable_label(const std::string& label) {
  return !label.empty() && label.front() != '.' && label.find('/') == std::string::npos && label.size() < 256;
}

// The path as the file system resolves it (links, "//", "..", "."), so that
// every spelling of one bundle is one registration; as written when it
// cannot be resolved.
std::string resolved(const std::string& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : canonical.string();
}

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whom a file is looked up for.
struct Caller {
  uid_t uid;
  gid_t gid;
};

// Whether the mode bits of `st` grant `caller` the access of `bits` (the
// owner's bits: S_IRUSR, S_IXUSR). Only the caller's own group counts, so
// the answer errs on the side of no.
bool grants(const struct stat& st, Caller caller, mode_t bits) {
  if (caller.uid == 0) return true;
  if (st.st_uid == caller.uid) return (st.st_mode & bits) != 0;
  if (st.st_gid == caller.gid) return (st.st_mode & (bits >> 3)) != 0;
  return (st.st_mode & (bits >> 6)) != 0;
}

// Only root can change it: root's and not writable by others, a folder
// that others may write in only when it is sticky.
bool roots_alone(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & 022) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// A path as a caller reaches it: the last folder held open, the name in it
// and what that name is.
struct Reached {
  std::string path;  // resolved: no link, "//", "." or ".." left
  Fd folder;
  std::string name;
  struct stat st {};
  // Every folder on the way and the entry itself are root's alone.
  bool root_controlled = false;
};

// Follows `path` (absolute) from "/" one name at a time, never through a
// link the kernel would follow on its own: a link is followed only when it
// is root's or the caller's (so no other user's link leads the supervisor
// anywhere), and only folders the caller may search are entered (so the
// caller learns nothing of a folder closed to them). Root is refused
// nothing. The last name may be missing only with `may_be_missing` (then
// `st` is zero). Nothing is opened but folders, without reading them; the
// error is why, for root's eyes only.
std::expected<Reached, LoadError> reach(const std::string& path, Caller caller, bool may_be_missing = false) {
  auto refused = [](LoadError::Kind kind, std::string why) { return std::unexpected(LoadError{kind, std::move(why)}); };
  if (path.empty() || path.front() != '/') return refused(LoadError::Kind::Unreadable, "not an absolute path");
  std::deque<std::string> pending;
  auto push_front = [&](std::string_view text) {
    std::vector<std::string> names;
    for (const auto& part : std::views::split(text, '/')) {
      std::string name(part.begin(), part.end());
      if (!name.empty() && name != ".") names.push_back(std::move(name));
    }
    pending.insert(pending.begin(), names.begin(), names.end());
  };
  push_front(path);
  struct Level {
    Fd fd;
    struct stat st {};
    std::string name;
  };
  std::vector<Level> levels;
  auto to_root = [&]() -> bool {
    levels.clear();
    Level top{Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, {}};
    if (top.fd.get() < 0 || ::fstat(top.fd.get(), &top.st) != 0) return false;
    levels.push_back(std::move(top));
    return true;
  };
  if (!to_root()) return refused(LoadError::Kind::Unreadable, std::strerror(errno));
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const Level& here = levels.back();
    if (!grants(here.st, caller, S_IXUSR)) return refused(LoadError::Kind::Unreadable, std::strerror(EACCES));
    struct stat st {};
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && pending.empty() && may_be_missing) {
        st = {};
      } else {
        return refused(err == ENOENT ? LoadError::Kind::NotFound : LoadError::Kind::Unreadable, std::strerror(err));
      }
    } else if (S_ISLNK(st.st_mode)) {
      if (caller.uid != 0 && st.st_uid != 0 && st.st_uid != caller.uid) {
        return refused(LoadError::Kind::Unreadable, "a link of another user's");
      }
      if (++links > 40) return refused(LoadError::Kind::Unreadable, std::strerror(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return refused(LoadError::Kind::Unreadable, "a link that cannot be read");
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.front() == '/' && !to_root()) return refused(LoadError::Kind::Unreadable, std::strerror(errno));
      push_front(target);
      continue;
    }
    if (pending.empty()) {
      Reached reached;
      const bool missing = st.st_mode == 0;
      reached.root_controlled =
          !missing && roots_alone(st) && std::ranges::all_of(levels, [](const Level& l) { return roots_alone(l.st); });
      for (std::size_t i = 1; i < levels.size(); ++i) reached.path += "/" + levels[i].name;
      reached.path += "/" + name;
      reached.folder = std::move(levels.back().fd);
      reached.name = name;
      reached.st = st;
      return reached;
    }
    if (!S_ISDIR(st.st_mode)) return refused(LoadError::Kind::Unreadable, std::strerror(ENOTDIR));
    Level next{Fd(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}, name};
    if (next.fd.get() < 0 || ::fstat(next.fd.get(), &next.st) != 0) {
      return refused(LoadError::Kind::Unreadable, std::strerror(errno));
    }
    levels.push_back(std::move(next));
  }
  // Nothing but "/" (or steps out of it) was named.
  return refused(LoadError::Kind::Unreadable, "not a regular file");
}

// The job in the regular file `reached` names, read for `caller`: opened
// without following a link and without waiting, only when it is the file
// the walk found and the caller may read it.
std::expected<JobSpec, LoadError> read_reached(const Reached& reached, Caller caller) {
  if (!S_ISREG(reached.st.st_mode))
    return std::unexpected(LoadError{LoadError::Kind::Unreadable, "not a regular file"});
  if (!grants(reached.st, caller, S_IRUSR)) {
    return std::unexpected(LoadError{LoadError::Kind::Unreadable, std::strerror(EACCES)});
  }
  const Fd fd(
      ::openat(reached.folder.get(), reached.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != reached.st.st_dev || st.st_ino != reached.st.st_ino) {
    return std::unexpected(LoadError{LoadError::Kind::Unreadable, "changed while it was looked up"});
  }
  return load_job_file(fd.get(), reached.path);
}

// The records folder, opened without following a link: root's own, mode
// 0700 (a folder an older supervisor left with the umask's mode is set to
// that; the records in it are checked one by one). -1 when it is missing or
// not root's alone.
int open_registrations(bool create) {
  const std::string dir = registrations_dir();
  if (create) {
    make_folders(fs::path(dir).parent_path(), 0755);
    make_folders(dir, 0700);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != 0 || !root_controlled(fs::path(dir).parent_path().string(), true)) {
    log(fmt::format("{} is not root's own folder: its registrations are ignored", dir));
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
  return fd;
}

}  // namespace

bool Supervisor::save_registration(const std::string& label, const Registration* registration) const {
  const int dir = open_registrations(true);
  if (dir < 0) return false;
  bool saved = false;
  if (registration == nullptr) {
    saved = ::unlinkat(dir, label.c_str(), 0) == 0 || errno == ENOENT;
  } else {
    // Written beside, then renamed over: a record is whole or absent.
    const std::string temporary = "." + label + ".new";
    ::unlinkat(dir, temporary.c_str(), 0);
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string text = fmt::format("{}\n{}\n{}\n", registration->plist,
                                           registration->approved ? "approved" : "pending", registration->owner);
      saved = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
      ::close(fd);
      saved = saved && ::renameat(dir, temporary.c_str(), dir, label.c_str()) == 0;
      if (!saved) ::unlinkat(dir, temporary.c_str(), 0);
    }
  }
  ::close(dir);
  if (!saved) log(fmt::format("{}: the registration could not be recorded", label));
  return saved;
}

void Supervisor::load_registrations(bool approve_all) {
  approve_all_ = approve_all;
  const int dir = open_registrations(false);
  if (dir < 0) return;
  std::vector<std::string> labels;
  if (DIR* listing = ::fdopendir(::dup(dir))) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (usable_label(name)) labels.push_back(name);
    }
    ::closedir(listing);
  }
  std::ranges::sort(labels);
  for (const std::string& label : labels) {
    // A record counts only when root wrote it: root's file, not writable by
    // others, one link, no link to follow.
    const int fd = ::openat(dir, label.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
        st.st_nlink != 1 || st.st_size > 8192) {
      if (fd >= 0) ::close(fd);
      log(fmt::format("registration {}: not a record of root's, ignored", label));
      continue;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::istringstream in(text);
    Registration registration;
    std::string plist, state, owner;
    if (!std::getline(in, plist) || !std::getline(in, state)) continue;
    // Records written before owners were kept count as root's.
    if (std::getline(in, owner)) registration.owner = parse_uid(owner).value_or(static_cast<uid_t>(-1));
    registration.plist = resolved(plist);
    registration.approved = state == "approved" || approve_all_;
    // What is run is checked as it was when it was registered: the same
    // property list under the same label, which its registrant may have run.
    auto job = load_job_file(registration.plist);
    if (!job) {
      log(fmt::format("registration {}: {}: {}", label, registration.plist, job.error().message));
      continue;
    }
    if (job->label != label || !may_register(registration.owner, registration.plist, *job)) {
      log(fmt::format("registration {}: {} may not run as a system service, ignored", label, registration.plist));
      continue;
    }
    registrations_[label] = registration;
    if (registration.approved) add(std::move(*job), registration.plist);
  }
  ::close(dir);
}

namespace {

// The answer to a caller who may not have what they asked for, or whose
// file is not theirs to name: the same whether the file is missing, closed
// to them, not a regular file or another user's.
Reply refused(const std::string& given) {
  return Reply{ST_NOT_PERMITTED, "", fmt::format("{}: Operation not permitted\n", shown_path(given))};
}

// `path` as `caller` reaches it, for comparing with registrations; as
// written (made plain) when it cannot be reached.
std::string resolved_for(const std::string& path, Caller caller) {
  if (auto reached = reach(path, caller, true)) return reached->path;
  return fs::path(path).lexically_normal().string();
}

}  // namespace

void Supervisor::cmd_register(const std::vector<std::string>& args, const std::string& cwd, Peer peer, Done done) {
  if (args.size() != 1) return done(usage());
  const std::string& given = args[0];
  // Giving the machine a service that runs as root is for those who may
  // have it do privileged work, as taking it away is: otherwise another
  // user could hold the label with a copy of the bundle of their choosing
  // before the user at the console first launches the application. Nobody
  // else has anything looked up.
  if (!may_manage_system_jobs(peer.uid, peer.gid)) return done(refused(given));
  struct Found {
    std::string path;
    bool in_bundle = false;
    std::expected<JobSpec, LoadError> job = std::unexpected(LoadError{});
    bool permitted = false;
  };
  off_thread(
      [path = absolute(given, cwd), caller = Caller{peer.uid, peer.gid}] {
        Found found;
        auto reached = reach(path, caller);
        if (!reached) {
          found.job = std::unexpected(reached.error());
          return found;
        }
        found.path = reached->path;
        found.in_bundle = !bundle_of_plist(found.path).empty();
        if (!found.in_bundle) return found;
        // Apart from root's, only a file of a bundle that root alone can
        // change is read at all.
        if (caller.uid != 0 && !reached->root_controlled) {
          found.job = std::unexpected(LoadError{LoadError::Kind::Unreadable, "not root's alone"});
          return found;
        }
        found.job = read_reached(*reached, caller);
        found.permitted =
            found.job && usable_label(found.job->label) && may_register(caller.uid, found.path, *found.job);
        return found;
      },
      [this, peer, given, done = std::move(done)](Found found) {
        // Nothing is added to the jobs being stopped.
        if (shutting_down_) return done(Reply{ST_IO, "", "launchd-agent is shutting down\n"});
        if (!found.job && !found.in_bundle && found.path.empty()) {
          // Not reached: root is told why, anyone else that it is refused.
          if (peer.uid != 0) return done(refused(given));
          const bool missing = found.job.error().kind == LoadError::Kind::NotFound;
          return done(Reply{missing ? ST_NO_FILE : ST_IO, "",
                            fmt::format("{}: {}\n", shown_path(given), found.job.error().message)});
        }
        if (!found.in_bundle) {
          return done(
              Reply{ST_NOT_PERMITTED, "", "Only a property list inside an application bundle can be registered\n"});
        }
        if (!found.job) {
          // What a file the caller may read says is theirs to know.
          if (peer.uid != 0 && found.job.error().kind != LoadError::Kind::Invalid) return done(refused(given));
          return done(Reply{ST_IO, "", fmt::format("{}: {}\n", shown_path(found.path), found.job.error().message)});
        }
        const std::string label = found.job->label;
        if (!found.permitted)
          return done(Reply{ST_NOT_PERMITTED, "", fmt::format("{}: Operation not permitted\n", shown(label))});
        auto it = registrations_.find(label);
        if (it != registrations_.end() && it->second.plist != found.path) {
          return done(Reply{ST_IO, "", fmt::format("{}: another bundle has registered this service\n", label)});
        }
        // The same label from the same bundle again, by whoever may ask: the
        // registration there is stays as it is (approval included).
        if (it != registrations_.end()) return done(Reply{0, "", ""});
        Registration registration{found.path, approve_all_, peer.uid};
        if (!save_registration(label, &registration)) {
          return done(Reply{ST_IO, "", fmt::format("{}: the registration could not be recorded\n", label)});
        }
        registrations_[label] = registration;
        if (registration.approved && !find(label)) add(std::move(*found.job), found.path);
        done(Reply{0, "", ""});
      });
}

void Supervisor::cmd_unregister(const std::vector<std::string>& args, const std::string& cwd, Peer peer, Done done) {
  if (args.size() != 1) return done(usage());
  const std::string& given = args[0];
  // Taking the machine's service away is for those who may have it do
  // privileged work, whoever registered it.
  if (!may_manage_system_jobs(peer.uid, peer.gid)) return done(refused(given));
  off_thread([path = absolute(given, cwd), caller = Caller{peer.uid, peer.gid}] { return resolved_for(path, caller); },
             [this, done = std::move(done)](const std::string& path) {
               for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
                 if (it->second.plist != path) continue;
                 const std::string label = it->first;
                 if (!save_registration(label, nullptr)) {
                   return done(Reply{ST_IO, "", fmt::format("{}: the registration could not be removed\n", label)});
                 }
                 registrations_.erase(it);
                 if (JobPtr job = find(label)) remove(job, nullptr);
                 return done(Reply{0, "", ""});
               }
               done(Reply{ST_NO_SERVICE, "", fmt::format("{}: Could not find specified service\n", shown_path(path))});
             });
}

void Supervisor::cmd_status(const std::vector<std::string>& args, const std::string& cwd, Peer peer, Done done) {
  if (args.size() != 1) return done(usage());
  struct Found {
    std::string path;
    std::optional<std::string> label;
  };
  // Everyone is answered from the registrations held; only a caller who may
  // register has the file read, to be told when another bundle holds its
  // label.
  off_thread(
      [path = absolute(args[0], cwd), caller = Caller{peer.uid, peer.gid},
       may_read = may_manage_system_jobs(peer.uid, peer.gid)] {
        Found found;
        auto reached = reach(path, caller, true);
        if (!reached) {
          found.path = fs::path(path).lexically_normal().string();
          return found;
        }
        found.path = reached->path;
        if (may_read && (caller.uid == 0 || reached->root_controlled)) {
          if (auto job = read_reached(*reached, caller)) found.label = job->label;
        }
        return found;
      },
      [this, done = std::move(done)](const Found& found) {
        for (const auto& [label, registration] : registrations_) {
          if (registration.plist == found.path) {
            return done(Reply{0, registration.approved ? "enabled\n" : "requires approval\n", ""});
          }
        }
        // This bundle is not registered; its label may be, from another copy.
        if (found.label) {
          if (auto it = registrations_.find(*found.label); it != registrations_.end()) {
            return done(Reply{
                0, "not registered\n",
                fmt::format("{}: another bundle has registered this service: {}\n", *found.label, it->second.plist)});
          }
        }
        done(Reply{0, "not registered\n", ""});
      });
}

void Supervisor::cmd_approve(const std::vector<std::string>& args, Done done) {
  if (args.size() != 1) return done(usage());
  const auto target = parse_target(args[0]);
  if (!target || target->domain != "system" || target->label.empty()) {
    return done(usage("Unrecognized target specifier."));
  }
  const std::string label = target->label;
  auto it = registrations_.find(label);
  if (it == registrations_.end()) return done(Reply{ST_NO_SERVICE, "", not_found(shown(label), "system")});
  Registration approved = it->second;
  approved.approved = true;
  if (!save_registration(label, &approved)) {
    return done(Reply{ST_IO, "", fmt::format("{}: the approval could not be recorded\n", shown(label))});
  }
  it->second = approved;
  if (find(label)) return done(Reply{0, "", ""});
  off_thread([plist = approved.plist] { return load_job_file(plist); },
             [this, label, plist = approved.plist, done = std::move(done)](std::expected<JobSpec, LoadError> job) {
               if (shutting_down_) return done(Reply{ST_IO, "", "launchd-agent is shutting down\n"});
               if (!job) return done(Reply{ST_IO, "", fmt::format("{}: {}\n", plist, job.error().message)});
               // Unregistered or started meanwhile: nothing more to do.
               const auto now = registrations_.find(label);
               if (now != registrations_.end() && now->second.plist == plist && now->second.approved && !find(label)) {
                 add(std::move(*job), plist);
               }
               done(Reply{0, "", ""});
             });
}

}  // namespace service_manager
