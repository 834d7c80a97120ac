#include "macos_utils/vnode_watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "kestrella_logging/logger.hpp"
#include "platform/paths.h"

namespace macos_utils::vnode_watcher {

namespace detail {

// Shared by the handle and the worker thread; the worker owns both
// descriptors and closes them when it ends.
struct Watch {
  std::string path;
  std::function<void()> callback;
  int inotify_fd = -1;
  int wake_fd = -1;  // written by cancel() to end the worker
  std::atomic<bool> active{true};
  std::atomic<std::uint64_t> checks{0};
  std::thread::id worker_id;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
};

}  // namespace detail

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("macos_utils::vnode_watcher");
  return logger;
}

// Entries created, removed or moved in the folder, and the folder itself
// going away (after which nothing more can be seen).
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

enum class BundleState { Present, Gone, Unknown };

BundleState check_bundle(const std::string& path, int* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return BundleState::Present;
  *error = errno;
  // Only a path that no longer exists is gone: EACCES, ELOOP, EIO and the
  // like say nothing about whether the bundle was deleted.
  return *error == ENOENT ? BundleState::Gone : BundleState::Unknown;
}

// Reads every queued event; true when the kernel dropped the watch (the
// folder was deleted, moved away or unmounted).
bool drain_events(int fd) {
  alignas(inotify_event) char buffer[4096];
  bool watch_dropped = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: drained
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if ((event->mask & IN_IGNORED) != 0) watch_dropped = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return watch_dropped;
}

void run(const std::shared_ptr<detail::Watch>& watch) {
  const int fd = watch->inotify_fd;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {watch->wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log()->error("App watcher: waiting for folder changes failed: {}", std::strerror(errno));
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;  // cancelled
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    const bool watch_dropped = drain_events(fd);
    int error = 0;
    const BundleState state = check_bundle(watch->path, &error);
    if (state == BundleState::Gone) {
      log()->info("App bundle disappeared from {} — invoking removal callback", watch->path);
      watch->active.store(false);
      watch->callback();
      watch->checks.fetch_add(1);
      break;
    }
    if (state == BundleState::Unknown) {
      log()->warn("Could not check app bundle {}: {}", watch->path, std::strerror(error));
    }
    // Counted once the check (and its outcome) is complete.
    watch->checks.fetch_add(1);
    if (watch_dropped) {
      log()->warn("Watched folder of {} went away; no longer watching", watch->path);
      break;
    }
  }
  watch->active.store(false);
  // Drop the callback (and whatever it captured) here, on the worker.
  watch->callback = nullptr;
  {
    // Under the lock that cancel() writes to wake_fd under.
    std::lock_guard lock(watch->mutex);
    ::close(watch->wake_fd);
    ::close(fd);
    watch->finished = true;
  }
  log()->info("Vnode watcher: resources cleaned up (fd={} closed)", fd);
  watch->finished_cv.notify_all();
}

}  // namespace

std::string_view VnodeWatchError::message() const {
  switch (kind_) {
    case Kind::OpenFailed:
      return "failed to open watch directory";
    case Kind::QueueCreateFailed:
      return "failed to create dispatch queue";
    case Kind::SourceCreateFailed:
      return "failed to create dispatch source";
  }
  return "failed to open watch directory";
}

void WatchHandle::cancel() {
  if (!watch_) return;
  const std::shared_ptr<detail::Watch> watch = watch_;
  {
    std::lock_guard lock(watch->mutex);
    if (watch->finished) return;
    const std::uint64_t one = 1;
    // The worker closes wake_fd and sets `finished` together under this lock.
    [[maybe_unused]] const ssize_t written = ::write(watch->wake_fd, &one, sizeof one);
  }
  if (std::this_thread::get_id() == watch->worker_id) return;  // called from the callback
  std::unique_lock lock(watch->mutex);
  watch->finished_cv.wait(lock, [&] { return watch->finished; });
}

bool WatchHandle::active() const { return watch_ && watch_->active.load(); }

std::uint64_t WatchHandle::checks() const { return watch_ ? watch_->checks.load() : 0; }

std::string watch_directory_for(std::string_view bundle_path) {
  const std::filesystem::path parent = std::filesystem::path(bundle_path).parent_path();
  if (parent.empty()) return platform::map_path("/Applications");
  return parent.string();
}

std::string thread_name_for(std::string_view queue_label) {
  std::string_view name = queue_label;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.empty()) name = "app-watcher";
  return std::string(name.substr(0, 15));
}

std::expected<WatchHandle, VnodeWatchError> watch_app_removal(std::string_view bundle_path,
                                                              std::string_view queue_label,
                                                              std::function<void()> callback) {
  const std::string directory = watch_directory_for(bundle_path);

  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || ::inotify_add_watch(fd, directory.c_str(), kWatchMask) < 0) {
    log()->error("Failed to open {} for monitoring", directory);
    if (fd >= 0) ::close(fd);
    return std::unexpected(VnodeWatchError::Kind::OpenFailed);
  }

  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    log()->error("Failed to create dispatch source for app watcher");
    ::close(fd);
    return std::unexpected(VnodeWatchError::Kind::SourceCreateFailed);
  }

  auto watch = std::make_shared<detail::Watch>();
  watch->path = std::string(bundle_path);
  watch->callback = std::move(callback);
  watch->inotify_fd = fd;
  watch->wake_fd = wake_fd;

  const std::string thread_name = thread_name_for(queue_label);
  try {
    std::lock_guard lock(watch->mutex);  // worker_id is set before the worker looks at anything
    std::thread worker([watch, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      run(watch);
    });
    watch->worker_id = worker.get_id();
    worker.detach();
  } catch (const std::system_error&) {
    log()->error("Failed to create dispatch queue for app watcher");
    ::close(wake_fd);
    ::close(fd);
    return std::unexpected(VnodeWatchError::Kind::QueueCreateFailed);
  }

  log()->info("Vnode watcher monitoring {} (fd={})", directory, fd);
  return WatchHandle(std::move(watch));
}

}  // namespace macos_utils::vnode_watcher
