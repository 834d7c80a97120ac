#pragma once
// Tells its caller, once, that an application bundle has been deleted.
//
// A bundle is a directory; deleting or renaming it changes the folder that
// holds it, so the watcher observes that parent folder (inotify: entries
// created, deleted or moved) on a worker thread of its own, which stands in
// for a serial dispatch queue named by the caller's label. On each change it
// checks whether the bundle path still exists; only "no such file or
// directory" counts as gone, so a transient error (permissions, a link loop)
// never reports a removal that did not happen.
//
//   auto watch = macos_utils::vnode_watcher::watch_app_removal(
//       platform::map_path("/Applications/Kestrella.app"),
//       "io.kestrella.daemon.app-watcher", [] { remove_myself(); });
//   if (!watch) log->warn("{}", watch.error().message());
//
// The callback runs at most once, on the watcher's thread. The returned
// handle may simply be dropped: the watch then runs until the bundle is gone,
// as long as the process lives. `cancel()` ends it earlier (tests, shutdown).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace macos_utils::vnode_watcher {

class VnodeWatchError {
 public:
  enum class Kind { OpenFailed, QueueCreateFailed, SourceCreateFailed };

  constexpr VnodeWatchError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // "failed to open watch directory", "failed to create dispatch queue",
  // "failed to create dispatch source".
  [[nodiscard]] std::string_view message() const;
  friend constexpr bool operator==(VnodeWatchError, VnodeWatchError) = default;

 private:
  Kind kind_;
};

namespace detail {
struct Watch;
}

class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<detail::Watch> watch) : watch_(std::move(watch)) {}

  // Stops watching and waits until the worker has released its resources.
  // After it returns the callback never runs (unless it was already running
  // on another thread, in which case cancel() waits for it). Safe to call
  // from inside the callback and more than once.
  void cancel();
  // True until the bundle was reported gone, the watch was cancelled, or the
  // watched folder itself went away.
  [[nodiscard]] bool active() const;
  // How many times the bundle path has been checked (one per batch of
  // folder changes); lets tests wait until a change has been looked at.
  [[nodiscard]] std::uint64_t checks() const;

 private:
  std::shared_ptr<detail::Watch> watch_;
};

// The folder watched for `bundle_path`: its parent, or "/Applications"
// (through platform::map_path) for a path without one.
std::string watch_directory_for(std::string_view bundle_path);

// Thread name for a queue label (Linux allows 15 characters): the label's
// last dot-separated part, cut to 15 characters; "app-watcher" for
// "io.kestrella.daemon.app-watcher".
std::string thread_name_for(std::string_view queue_label);

std::expected<WatchHandle, VnodeWatchError> watch_app_removal(std::string_view bundle_path,
                                                              std::string_view queue_label,
                                                              std::function<void()> callback);

}  // namespace macos_utils::vnode_watcher
