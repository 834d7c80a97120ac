/*
 * Takes the daemon off the machine once its app bundle is gone. The monitor finds the bundle,
 * starts a watch on it and waits for its removal or for a shutdown; removal alone leads on to the
 * cleanup. The cleanup tries to delete the executable, the socket and the launch agent plist first
 * and calls launchctl last, because unloading the service ends this very process. File removal and
 * the wait for child processes are handed to other threads, and the coroutine resumes when they
 * finish.
 */
#include "kestrella_daemon/app_lifecycle.hpp"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrella_async/notify.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_logging/logger.hpp"
#include "macos_utils/vnode_watcher.hpp"
#include "platform/paths.h"

// Passed to posix_spawnp so that the child inherits the daemon's whole environment, PATH included.
extern char** environ;

namespace kestrella_daemon::app_lifecycle {

namespace {

namespace fs = std::filesystem;

auto app_lifecycle_log() { return kestrella_logging::logger("kestrella_daemon::app_lifecycle"); }

bool exists_following_links(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
  // that cannot be examined.
  return ::stat(path.c_str(), &info) == 0;
}

std::string io_error_text(const std::error_code& ec) {
  // A missing file, for example, reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Starts `argv` found through PATH with the daemon's own standard streams
// and waits for it to end. The wait runs on a thread of its own: under the
// service manager "bootout" only returns once this process is gone, and the
// stop signal it sends must find the runtime free to shut down rather than a
// worker stuck in waitpid.
asio::awaitable<void> run_command(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which live in the coroutine frame, so args must
  // not change before the spawn. The list needs its closing null, and args must hold at least the
  // program name.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // posix_spawnp returns its error instead of setting errno. A command that cannot be started is
  // passed over without a log line, and the caller simply goes on.
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) co_return;
  kestrella_async::Notify done;
  std::thread([child, done]() mutable {
    int status = 0;
    // A signal may interrupt the wait, so EINTR tries again. Any other failure also leaves the
    // loop, so the waiting coroutine is still woken; the exit status is not looked at.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    done.notify_one();
  }).detach();
  co_await done.notified();
}

}  // namespace

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buffer, so the path has to be built before the function returns.
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> find_app_bundle(const std::optional<fs::path>& home) {
  const fs::path system_bundle = platform::map_path(SYSTEM_BUNDLE_PATH);
  // The system-wide bundle wins when both exist; without a home directory it is the sole
  // candidate.
  if (exists_following_links(system_bundle)) return system_bundle;
  if (home) {
    const fs::path user_bundle = platform::map_path((*home / USER_BUNDLE_PATH).string());
    if (exists_following_links(user_bundle)) return user_bundle;
  }
  return std::nullopt;
}

CleanupPlan cleanup_plan(const std::optional<fs::path>& home, fs::path socket, uid_t uid) {
  // Without a home directory the executable and plist paths are built under /tmp.
  const fs::path base = home ? *home : fs::path("/tmp");
  CleanupPlan plan;
  plan.executable = platform::map_path((base / DAEMON_EXECUTABLE).string());
  plan.launch_agent_plist =
      platform::map_path((base / fmt::format("Library/LaunchAgents/{}.plist", SERVICE_LABEL)).string());
  plan.socket = std::move(socket);
  // User ID 501, for example, gives "gui/501".
  plan.domain = fmt::format("gui/{}", uid);
  return plan;
}

asio::awaitable<void> remove_and_unload(CleanupPlan plan) {
  app_lifecycle_log()->info("Removing operational files (preserving user settings and logs)...");
  auto remove_file = [](fs::path path) -> std::error_code {
    std::error_code ec;
    // fs::remove returns false without an error when there was nothing to delete; that case is
    // turned into an error so that the caller logs it too.
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
  };
  auto remove_executable = [&] { return remove_file(plan.executable); };
  // The first test asks whether the blocking call gave a result, the second whether that result is
  // an error. A failure is logged and the cleanup goes on.
  if (auto removed = co_await kestrella_async::spawn_blocking(remove_executable); removed && *removed) {
    app_lifecycle_log()->warn("Failed to remove daemon binary: {}", io_error_text(*removed));
  }
  // Whatever happens to the socket file is of no concern any more.
  auto remove_socket = [&] { return remove_file(plan.socket); };
  (void)co_await kestrella_async::spawn_blocking(remove_socket);
  auto remove_plist = [&] { return remove_file(plan.launch_agent_plist); };
  if (auto removed = co_await kestrella_async::spawn_blocking(remove_plist); removed && *removed) {
    app_lifecycle_log()->warn("Failed to remove LaunchAgent plist: {}", io_error_text(*removed));
  }

  app_lifecycle_log()->info("Cleanup complete - unloading daemon");
  std::vector<std::string> bootout{std::string("launchctl"), std::string("bootout"), plan.domain,
                                   std::string(SERVICE_LABEL)};
  co_await run_command(std::move(bootout));
  // Reached only while this process still lives after the bootout attempt, for instance when that
  // command could not be started.
  std::vector<std::string> unload{std::string("launchctl"), std::string("unload"), plan.launch_agent_plist.string()};
  co_await run_command(std::move(unload));
}

asio::awaitable<void> perform_self_cleanup(fs::path socket_path) {
  app_lifecycle_log()->info("Starting daemon self-cleanup...");
  co_await remove_and_unload(cleanup_plan(home_dir(), std::move(socket_path), ::getuid()));
  // The log writer drains its queue on its own thread; give it a moment so
  // that the last lines reach the file before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Ends the process at once with status 0, without static destructors or atexit handlers, so the
  // caller's coroutine is never resumed.
  std::_Exit(0);
}

asio::awaitable<void> run_app_lifecycle_monitor(ShutdownReceiver shutdown, fs::path socket_path) {
  const auto bundle = find_app_bundle(home_dir());
  if (!bundle) {
    app_lifecycle_log()->info("Kestrella.app not found in standard locations - running in development mode");
    co_return;
  }
  kestrella_async::Notify removed;
  // The watch stays in this coroutine's frame during the wait below, and its callback does no more
  // than signal the coroutine.
  auto watch = macos_utils::vnode_watcher::watch_app_removal(bundle->string(), WATCHER_QUEUE_LABEL,
                                                             [removed]() mutable { removed.notify_one(); });
  if (!watch) {
    app_lifecycle_log()->warn("Failed to start vnode watcher: {}", watch.error().message());
    co_return;
  }
  app_lifecycle_log()->info("App lifecycle monitor started (vnode watching)");

  auto selected = co_await kestrella_async::select(removed.notified(), shutdown.recv());
  // Whenever the shutdown side is set, the monitor leaves without touching a file, so an ordinary
  // stop does not uninstall the daemon.
  if (selected.second) {
    app_lifecycle_log()->info("App lifecycle monitor received shutdown signal");
    app_lifecycle_log()->info("App lifecycle monitor stopped");
    co_return;
  }
  app_lifecycle_log()->warn("Kestrella.app has been removed - initiating self-cleanup");
  co_await perform_self_cleanup(std::move(socket_path));
}

}  // namespace kestrella_daemon::app_lifecycle
