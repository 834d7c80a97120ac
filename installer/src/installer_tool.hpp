#pragma once
// The privileged installer helper: serves the installer protocol on the
// listening socket its supervisor hands over, admits only our own
// application, and does the work that needs root for it.

#include <sys/types.h>

#include <string>

#include "kestrella_shared/installer_protocol.hpp"

namespace kestrella_installer {

// Who is calling, from the kernel's credentials of the connection.
struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class InstallerTool {
 public:
  // `listener`: a listening Unix socket (taken over).
  explicit InstallerTool(int listener);

  // Logs the start lines and serves for ever, one thread per connection.
  [[noreturn]] void run();

  // Formats one line, writes it to standard error (the system log) and
  // appends it to the log file.
  void log(const std::string& message) const;

  kestrella_shared::Reply perform(const kestrella_shared::CallMessage& call, const Caller& caller) const;

 private:
  void serve(int fd) const;
  bool admit(int fd, Caller& caller) const;
  void append_to_log_file(const std::string& line) const;

  kestrella_shared::Reply install_driver(const std::string& path, const Caller& caller) const;
  kestrella_shared::Reply install_daemon(const std::string& path, std::uint32_t uid, const Caller& caller) const;
  kestrella_shared::Reply restart_core_audio() const;
  kestrella_shared::Reply run_package(const std::string& path, const Caller& caller) const;

  int listener_;
  std::string log_dir_;
  std::string log_path_;
  std::string driver_install_path_;
  // Our own bundle's "Contents" folder: the application that may call us
  // and the key packages must be signed with live there.
  std::string contents_dir_;
};

}  // namespace kestrella_installer
