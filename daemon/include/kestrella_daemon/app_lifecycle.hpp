#pragma once
// The daemon lives apart from the application bundle (a per-user launch
// agent); when the user deletes the application, the daemon removes its own
// executable, socket and launch-agent property list, keeps the settings and
// logs, asks the service manager to unload it and ends.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/state/debounce.hpp"

namespace kestrella_daemon::app_lifecycle {

inline constexpr const char* SYSTEM_BUNDLE_PATH = "/Applications/Kestrella.app";
inline constexpr const char* USER_BUNDLE_PATH = "Applications/Kestrella.app";
inline constexpr const char* WATCHER_QUEUE_LABEL = "io.kestrella.daemon.app-watcher";
inline constexpr const char* SERVICE_LABEL = "io.kestrella.daemon";
inline constexpr const char* DAEMON_EXECUTABLE = "Library/Application Support/Kestrella/bin/kestrella-daemon";

// HOME when set and not empty, else the user database's home folder of the
// real user when it is known and not empty.
std::optional<std::filesystem::path> home_dir();

// "/Applications/Kestrella.app" when it exists, else the copy in the home
// folder's Applications, else none (development mode).
std::optional<std::filesystem::path> find_app_bundle(const std::optional<std::filesystem::path>& home);

// What self-cleanup removes and unloads.
struct CleanupPlan {
  std::filesystem::path executable;
  std::filesystem::path launch_agent_plist;
  std::filesystem::path socket;
  std::string domain;  // "gui/<uid>"
};

// Paths under the home folder ("/tmp" without one); `socket` is the path the
// daemon actually serves.
CleanupPlan cleanup_plan(const std::optional<std::filesystem::path>& home, std::filesystem::path socket, uid_t uid);

// Removes the executable, the socket and the property list (logging the two
// that matter when they cannot be removed), then runs "launchctl bootout" and
// "launchctl unload" one after the other. Never ends the process.
asio::awaitable<void> remove_and_unload(CleanupPlan plan);

// Self-cleanup of the daemon serving `socket_path`; ends the process with
// status 0.
asio::awaitable<void> perform_self_cleanup(std::filesystem::path socket_path);

// Watches the bundle until shutdown or its removal (then cleans up and ends
// the process); ends at once without a bundle or when the watch fails.
asio::awaitable<void> run_app_lifecycle_monitor(ShutdownReceiver shutdown, std::filesystem::path socket_path);

// Self-cleanup removes the socket that the daemon serves at `socket_path`.
asio::awaitable<void> run_app_lifecycle_monitor(ShutdownReceiver shutdown, std::filesystem::path socket_path);

}  // namespace kestrella_daemon::app_lifecycle
