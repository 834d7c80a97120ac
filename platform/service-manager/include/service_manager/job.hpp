#pragma once
// A LaunchAgent job as the supervisor runs it, read from an XML property list.
//
// Paths inside a property list are used as written: whoever wrote the list
// (an installer, a test) already chose where the files live.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plist_tool {
struct Value;
}

namespace service_manager {

// When a job that ended is started again.
struct KeepAlive {
  bool always = false;
  // Restart only when the job exited with status 0 (true) or non-zero (false).
  std::optional<bool> successful_exit;
  // Restart when a signal ended the job.
  bool crashed = false;

  bool wants_restart(bool exited, int exit_code) const;
};

struct JobSpec {
  std::string label;
  // The executable: "Program", else the first of "ProgramArguments".
  std::string program;
  // argv as the job sees it ("ProgramArguments", else just the program).
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  bool run_at_load = false;
  KeepAlive keep_alive;
  // Least time between two starts of the job.
  std::chrono::seconds throttle_interval{10};
  // Time between SIGTERM and SIGKILL when the job is stopped.
  std::chrono::seconds exit_timeout{20};
  // Leave the job's other processes alone when its main process ends.
  bool abandon_process_group = false;
  // "MachServices": the services whose sockets the supervisor binds; the
  // job is started when a caller connects and gets the listener as fd 3.
  std::vector<std::string> mach_services;
  // "BundleProgram": the program's path inside the bundle the property list
  // was found in (resolved into `program` when loaded from a file).
  std::optional<std::string> bundle_program;
};

// Reads a job from a parsed property list; the error names what is wrong.
std::expected<JobSpec, std::string> job_from_plist(const plist_tool::Value& root);

// Why a property-list file could not be read as a job.
struct LoadError {
  enum class Kind { NotFound, Unreadable, Invalid };
  Kind kind;
  std::string message;
};

// The largest property list read as a job: a few hundred KiB, far above
// any real one, so a file of any size costs no more memory than this.
inline constexpr std::size_t kMaxJobFileSize = 512 * 1024;

// Reads the job at `path` (following links). Only a regular file is opened,
// without waiting for a writer or device, and one larger than
// kMaxJobFileSize is refused unread.
std::expected<JobSpec, LoadError> load_job_file(const std::string& path);
// The same from `fd`, open for reading on the file at `path` (which places
// "BundleProgram"); `fd` stays open.
std::expected<JobSpec, LoadError> load_job_file(int fd, const std::string& path);

// The bundle a property list at "<bundle>/Contents/Library/LaunchDaemons/x.plist"
// (or LaunchAgents) belongs to; empty when it lies elsewhere.
std::string bundle_of_plist(const std::string& plist_path);

}  // namespace service_manager
