#include "kestrella_core/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kestrella_core::files {

namespace {

// Deeper trees are left with an error rather than holding a descriptor per
// level without end.
constexpr int kMaxDepth = 128;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void fail(RemovalResult& result, int error, const std::string& where) {
  if (result.error) return;
  result.error = std::error_code(error, std::system_category());
  result.failed_path = where;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in an open folder (without "." and ".."), read through a
// descriptor of its own so that `dir_fd` keeps its offset.
bool list_names(int dir_fd, std::vector<std::string>& names) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

void remove_entry(int dir_fd, const std::string& name, const std::string& where, const RemovalOptions& options,
                  bool top, int depth, RemovalResult& result) {
  struct stat seen {};
  if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(result, errno, where);
    return;
  }
  if (top) result.found = true;
  const bool shared_folder = top && options.keep_folder && S_ISDIR(seen.st_mode);
  if (options.owner && seen.st_uid != *options.owner && !shared_folder) {
    ++result.kept;
    return;
  }
  if (!S_ISDIR(seen.st_mode)) {
    // unlinkat removes the entry itself, whatever now stands at the name:
    // a link is never followed.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++result.removed;
    } else if (errno != ENOENT) {
      fail(result, errno, where);
    }
    return;
  }
  if (depth >= kMaxDepth) {
    fail(result, ELOOP, where);
    return;
  }
  const Fd folder(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.get() < 0) {
    // ELOOP or ENOTDIR: replaced by a link or a file since the look.
    if (errno != ENOENT) fail(result, errno, where);
    return;
  }
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) {
    fail(result, errno, where);
    return;
  }
  if (!same_file(seen, opened)) {
    // Another folder was put at the name between the look and the open.
    fail(result, EAGAIN, where);
    return;
  }
  std::vector<std::string> names;
  if (!list_names(folder.get(), names)) {
    fail(result, errno, where);
    return;
  }
  const std::size_t kept_before = result.kept;
  const bool failed_before = static_cast<bool>(result.error);
  for (const std::string& entry : names) {
    remove_entry(folder.get(), entry, where + "/" + entry, options, false, depth + 1, result);
  }
  if (shared_folder) return;
  // Other users' entries inside, or a failure: the folder cannot be empty.
  if (result.kept != kept_before || (!failed_before && result.error)) return;
  // Only the folder that was emptied is removed; AT_REMOVEDIR refuses a
  // link or file put at the name meanwhile.
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) {
    ++result.removed;
  } else if (errno != ENOENT) {
    fail(result, errno, where);
  }
}

}  // namespace

RemovalResult remove_at(int dir_fd, const std::string& name, const RemovalOptions& options,
                        const std::string& display) {
  RemovalResult result;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    fail(result, EINVAL, display.empty() ? name : display);
    return result;
  }
  remove_entry(dir_fd, name, display.empty() ? name : display, options, true, 0, result);
  return result;
}

RemovalResult remove_path(const std::filesystem::path& path, const RemovalOptions& options) {
  const std::filesystem::path parent = path.parent_path();
  const std::string name = path.filename().string();
  const Fd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    RemovalResult result;
    if (errno != ENOENT) fail(result, errno, path.string());
    return result;
  }
  return remove_at(folder.get(), name, options, path.string());
}

}  // namespace kestrella_core::files
