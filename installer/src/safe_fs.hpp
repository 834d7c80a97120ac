#pragma once
// File work done as root on a caller's behalf. Every path is opened once,
// component by component, without following symbolic links (openat2 with
// RESOLVE_NO_SYMLINKS); everything after that works on descriptors, so a
// link swapped in after a check cannot redirect root's reads or writes.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>

namespace kestrella_installer {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// A failed step: the errno and the object it concerned.
struct FsError {
  int error = 0;
  std::string what;
  // As the log shows it: "<what>: <strerror> (errno=<n>)".
  std::string full() const;
  // As a reply shows it: the strerror text.
  std::string localized() const;
};

// Opens an absolute path read-only with no symbolic link anywhere in it
// (O_PATH-free: the descriptor can be read, or listed when a folder).
std::expected<Fd, int> open_no_symlinks(const std::string& absolute_path, int flags = 0);

// The kernel's name of an opened object.
std::expected<std::string, int> real_path(int fd);

// Copies an opened folder's tree into `dest_name` inside `dest_dir`, which
// must not exist. Folders, regular files and symbolic links are copied as
// such (a link's text is copied, never followed); anything else is refused.
// Unless `owner` is root, every entry must belong to `owner`. Modes are
// kept without set-id bits and without group or other write permission.
std::expected<void, FsError> copy_tree(int source_dir, int dest_dir, const std::string& dest_name, uid_t owner);

// Copies an opened regular file into `dest_dir` under a temporary name, sets
// `mode` and the owner by descriptor, then renames it to `dest_name`.
std::expected<void, FsError> install_file(int source, int dest_dir, const std::string& dest_name, mode_t mode,
                                          uid_t uid, gid_t gid);

// Opens the folder `absolute_path`, creating what is missing (mode 0755).
// Folders it creates are given to `uid`/`gid` when `give` is set; existing
// ones are left as they are. A symbolic link anywhere in the chain fails
// with ELOOP.
std::expected<Fd, FsError> open_or_create_dirs(const std::string& absolute_path, bool give, uid_t uid, gid_t gid);

// Removes whatever is at `name` inside `dir` (a link itself, never its
// target; a folder with everything inside). Missing is not an error.
std::expected<void, FsError> remove_at(int dir, const std::string& name);

}  // namespace kestrella_installer
