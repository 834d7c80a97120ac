#pragma once
// The per-user supervisor behind launchctl: keeps the loaded jobs, starts and
// restarts their processes and answers control requests. Everything runs on
// one asio thread, so no state here is locked.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
  Reply cmd_register(const std::vector<std::string>& args, const std::string& cwd, Peer peer);
  Reply cmd_unregister(const std::vector<std::string>& args, const std::string& cwd, Peer peer);
  Reply cmd_status(const std::vector<std::string>& args, const std::string& cwd) const;
  Reply cmd_approve(const std::vector<std::string>& args);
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
};

}  // namespace service_manager
