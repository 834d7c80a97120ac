#pragma once
// The per-user supervisor behind launchctl: keeps the loaded jobs, starts and
// restarts their processes and answers control requests. Everything runs on
// one asio thread, so no state here is locked; only looking up and reading
// a file a caller names runs on a thread of its own (see off_thread).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "service_manager/job.hpp"
#include "service_manager/protocol.hpp"

namespace service_manager {

// Control connections: a caller other than root holds at most this many at
// once, all callers other than root and the console user together at most
// kMaxConnections; root has kRootConnections of its own beside them and the
// user at the console kConsoleConnections, so no flood of other users keeps
// either from an answer or the supervisor from the descriptors a job needs.
inline constexpr int kMaxConnectionsPerUser = 16;
inline constexpr int kMaxConnections = 128;
inline constexpr int kRootConnections = 64;
inline constexpr int kConsoleConnections = kMaxConnectionsPerUser;
// A connection that has not sent a whole request this long after it was
// accepted is closed.
inline constexpr std::chrono::seconds kRequestArrival{5};
// A reply the caller has not read this long after it was ready is dropped
// with its connection.
inline constexpr std::chrono::seconds kReplyDelivery{5};

class Supervisor {
 public:
  // `system`: the machine-wide supervisor (run as root): serves the
  // "system" domain, lets every user read it and only root change it.
  Supervisor(asio::io_context& io, uid_t uid, std::string socket_path, bool system = false);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Binds the control socket (refusing when another supervisor answers on it)
  // and starts serving and watching signals.
  std::expected<void, std::string> start();
  // Loads every "*.plist" of `dir`, in name order, and starts what wants to
  // run at load. Files that cannot be loaded are reported on standard error.
  void load_folder(const std::string& dir);
  // System supervisor: loads the approved application registrations; with
  // `approve_all`, registrations need no administrator's approval.
  void load_registrations(bool approve_all);

 private:
  struct Job {
    explicit Job(asio::io_context& io) : restart_timer(io), kill_timer(io) {}
    JobSpec spec;
    std::string path;  // the property list it was loaded from
    bool loaded = true;
    pid_t pid = 0;
    bool term_sent = false;
    int runs = 0;
    std::optional<int> last_wait_status;
    std::chrono::steady_clock::time_point last_start{};
    asio::steady_timer restart_timer;
    bool restart_scheduled = false;
    asio::steady_timer kill_timer;
    // Set by "kickstart -k": start again as soon as the old instance ended.
    bool restart_when_ended = false;
    std::vector<std::function<void()>> on_exit;
    // Bound service sockets ("MachServices"); the first is handed over.
    std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> services;
    std::vector<std::string> service_paths;
  };
  struct Registration {
    // The property list's resolved path: one registration per label and
    // bundle, however the path was spelt.
    std::string plist;
    bool approved = false;
    // Who made it; what it may run was checked for that user. Changing it
    // is not theirs alone: see cmd_unregister.
    uid_t owner = 0;
  };
  // The caller of a control connection, from the kernel.
  struct Peer {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
  };
  // Connections served at once; shared with the connections themselves,
  // which give their slot back when they end.
  struct ConnectionCounts {
    int others = 0;
    int root = 0;
    int console = 0;
    std::map<uid_t, int> per_user;
    std::uint64_t refused = 0;
    std::chrono::steady_clock::time_point last_report{};
  };
  using JobPtr = std::shared_ptr<Job>;
  using Done = std::function<void(Reply)>;

  struct Target {
    std::string domain;  // as written: "gui/501", "system", ...
    bool ours = false;   // this user's gui/ or user/ domain
    std::string label;   // empty for a domain target
  };

  void accept();
  // Serves one accepted control connection, or closes it at once when its
  // user holds its share already.
  void serve(asio::local::stream_protocol::socket socket);
  void watch_signals();
  void reap();
  void shutdown();

  void handle(const Request& request, Peer peer, Done done);
  void bind_services(const JobPtr& job);
  void await_caller(const JobPtr& job);
  void close_services(Job& job);
  void cmd_register(const std::vector<std::string>& args, const std::string& cwd, Peer peer, Done done);
  void cmd_unregister(const std::vector<std::string>& args, const std::string& cwd, Peer peer, Done done);
  void cmd_status(const std::vector<std::string>& args, const std::string& cwd, Peer peer, Done done);
  void cmd_approve(const std::vector<std::string>& args, Done done);
  // Runs `work` on a thread of its own, then `then` with its result on the
  // serving thread. For looking up and reading files a caller names: a
  // FIFO, a slow or hung file system or a huge file costs that caller's
  // request its time, never anyone else's. `work` touches no state of the
  // supervisor. Each request has at most one such thread at a time, so the
  // connection limits bound them. Nothing runs `then` once the supervisor
  // is gone.
  template <class Work, class Then>
  void off_thread(Work work, Then then);
  // Writes (or with `registration` null removes) the record of `label`;
  // false when it could not.
  bool save_registration(const std::string& label, const Registration* registration) const;
  void cmd_bootstrap(const std::vector<std::string>& args, const std::string& cwd, bool legacy, Done done);
  void cmd_bootout(const std::vector<std::string>& args, const std::string& cwd, Done done);
  void cmd_unload(const std::vector<std::string>& args, const std::string& cwd, Done done);
  void cmd_kickstart(const std::vector<std::string>& args, Done done);
  Reply cmd_print(const std::vector<std::string>& args) const;
  Reply cmd_list(const std::vector<std::string>& args) const;

  std::optional<Target> parse_target(const std::string& text) const;
  JobPtr find(const std::string& label) const;
  JobPtr find_by_path(const std::string& path) const;
  std::string describe(const Job& job, const std::string& domain) const;

  // Adds a job; false when its label is taken.
  bool add(JobSpec spec, const std::string& path);
  // Starts the job's process; on failure records it like an exit and
  // retries later when the job is kept alive.
  void launch(const JobPtr& job);
  void schedule_restart(const JobPtr& job, std::chrono::steady_clock::duration least_delay);
  // Ends the job's process (SIGTERM, SIGKILL after its exit time-out);
  // `then` runs once it is gone (at once when nothing runs).
  void stop(const JobPtr& job, std::function<void()> then);
  // Unloads the job: it is forgotten at once and its process stopped.
  void remove(const JobPtr& job, std::function<void()> then);
  void exited(const JobPtr& job, int wait_status);

  asio::io_context& io_;
  uid_t uid_;
  std::string socket_path_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer accept_backoff_;
  std::shared_ptr<ConnectionCounts> counts_ = std::make_shared<ConnectionCounts>();
  std::map<std::string, JobPtr> jobs_;
  // Unloaded jobs whose process has not ended yet.
  std::vector<JobPtr> stopping_;
  bool shutting_down_ = false;
  bool system_ = false;
  bool approve_all_ = false;
  std::map<std::string, Registration> registrations_;
  // What a thread of off_thread hands its result through: the serving
  // thread's context while the supervisor lives, null after.
  struct Handover {
    std::mutex mutex;
    asio::io_context* io = nullptr;
  };
  std::shared_ptr<Handover> handover_ = std::make_shared<Handover>();
};

template <class Work, class Then>
void Supervisor::off_thread(Work work, Then then) {
  auto run = [handover = handover_, work = std::move(work), then = std::move(then)]() mutable {
    auto result = std::make_shared<decltype(work())>(work());
    const std::lock_guard lock(handover->mutex);
    if (handover->io == nullptr) return;
    asio::post(*handover->io, [then = std::move(then), result]() mutable { then(std::move(*result)); });
  };
  auto task = std::make_shared<decltype(run)>(std::move(run));
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (out of threads or memory): the request is done
    // here, slow as it may be, rather than not at all.
    (*task)();
  }
}

}  // namespace service_manager
