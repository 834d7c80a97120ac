#pragma once
// The privileged installer helper: serves the installer protocol on the
// listening socket its supervisor hands over, admits only our own
// application, and does the work that needs root for it.

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "helper_log.hpp"
#include "kestrella_shared/installer_protocol.hpp"

namespace kestrella_installer {

// Who is calling, from the kernel's credentials of the connection.
struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Root, the console user or an administrator (from the user database):
  // only they may have the privileged calls done. The program behind a
  // connection proves nothing (any user can run ours), so every call is
  // also made safe for whoever sends it.
  bool authorized = false;
  // The caller's home from the user database ("" when it has none).
  std::string home;
};

// Connections served at once. Root and the console user have a share of
// their own that nobody else can take; everyone else shares the rest, where
// a user who may call nothing privileged holds at most a small part, and
// all such users together at most kMaxUnauthorizedConnections.
inline constexpr int kMaxConnections = 32;
inline constexpr int kOwnersConnections = 16;
inline constexpr int kMaxConnectionsPerUser = 8;
inline constexpr int kMaxUnauthorizedConnections = 8;
inline constexpr int kMaxUnauthorizedPerUser = 2;
// A call must arrive whole this long after its first byte.
inline constexpr int kCallArrivalSeconds = 10;
// A caller not allowed the privileged calls is let go after this long idle.
inline constexpr int kUnauthorizedIdleSeconds = 30;
// The least time between two restarts of the audio server, machine-wide.
inline constexpr int kRestartIntervalSeconds = 10;

class InstallerTool {
 public:
  // `listener`: a listening Unix socket (taken over). `stop`: a descriptor
  // that becomes readable when the helper is asked to stop (-1: never).
  explicit InstallerTool(int listener, int stop = -1);

  // Logs the start lines and serves until asked to stop: each connection is
  // admitted (or refused) as it is accepted, then served on a thread of its
  // own. Stopping lets every call in progress finish and answer (a package
  // that is being installed is installed whole), then ends the process.
  [[noreturn]] void run();

  // Formats one line, writes it to standard error (the system log) and
  // appends it to the log file.
  void log(const std::string& message) const;

  // The kinds of line that other users can cause, each reported at most
  // once a minute with a count.
  enum class Limited { Rejected, OverLimit, Unauthorized, NotAuthorized, Count };
  // Logs `message` followed by the count when this kind is due; otherwise
  // only counts it.
  void log_limited(Limited kind, const std::string& message) const;
  // A caller's line: logged as it stands for an authorized caller, rate
  // limited for anyone else.
  void log_for(const Caller& caller, const std::string& message) const;

  kestrella_shared::Reply perform(const kestrella_shared::CallMessage& call, const Caller& caller) const;

 private:
  void serve(int fd, const Caller& caller) const;
  bool admit(int fd, Caller& caller) const;
  // Who a connection's slot is counted as.
  enum class Share { Owner, Authorized, Unauthorized };
  Share share_of(uid_t uid, gid_t gid) const;
  bool take_slot(uid_t uid, Share share) const;
  void release_slot(uid_t uid, Share share) const;
  // A call may begin only while the helper is not stopping; every begun
  // call is ended after its reply was sent.
  bool begin_call() const;
  void end_call() const;
  [[noreturn]] void stop() const;

  kestrella_shared::Reply install_driver(const std::string& path, const Caller& caller) const;
  kestrella_shared::Reply install_daemon(const std::string& path, std::uint32_t uid, const Caller& caller) const;
  kestrella_shared::Reply restart_core_audio(const Caller& caller) const;
  kestrella_shared::Reply run_package(const std::string& path, const Caller& caller) const;

  int listener_;
  mutable HelperLog log_file_;
  mutable std::unique_ptr<RefusalReport[]> reports_;
  mutable std::mutex slots_mutex_;
  mutable int owners_ = 0;
  mutable int others_ = 0;
  mutable int unauthorized_ = 0;
  mutable std::map<uid_t, int> per_user_;
  int stop_fd_ = -1;
  mutable std::mutex calls_mutex_;
  mutable std::condition_variable calls_done_;
  mutable int calls_ = 0;
  mutable bool stopping_ = false;
  std::string work_dir_;
  std::string driver_install_path_;
  // Our own bundle's "Contents" folder: the application that may call us
  // and the key packages must be signed with live there.
  std::string contents_dir_;
};

}  // namespace kestrella_installer
