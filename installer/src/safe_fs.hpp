#pragma once
// File work done as root on a caller's behalf. Every path is opened once,
// component by component, without following symbolic links (openat2 with
// RESOLVE_NO_SYMLINKS); everything after that works on descriptors, so a
// link swapped in after a check cannot redirect root's reads or writes.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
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
  // The reply's text when the errno alone would not say what was wrong.
  std::string text = {};
  // As the log shows it: "<what>: <strerror> (errno=<n>)".
  std::string full() const;
  // As a reply shows it: `text`, else the strerror text.
  std::string localized() const;
};

// How much one copy may hold; a source beyond it is refused.
struct CopyLimits {
  std::uint64_t max_bytes = 256ull << 20;
  std::size_t max_entries = 10000;
};

// Opens an absolute path read-only with no symbolic link anywhere in it
// (O_PATH-free: the descriptor can be read, or listed when a folder). It
// never waits: a FIFO opens at once (and is then refused by its type).
std::expected<Fd, int> open_no_symlinks(const std::string& absolute_path, int flags = 0);

// The kernel's name of an opened object.
std::expected<std::string, int> real_path(int fd);

// Copies an opened folder's tree into `dest_name` inside `dest_dir`, which
// must not exist. Only folders and regular files with a single link are
// copied; a symbolic link, FIFO, device, socket or hard-linked file is
// refused, so what root copies is what the caller's folder held, and
// nothing in the copy points elsewhere. Unless `owner` is root, every entry
// must belong to `owner`. Modes are kept without set-id bits and without
// group or other write permission. A tree beyond `limits` is refused.
std::expected<void, FsError> copy_tree(int source_dir, int dest_dir, const std::string& dest_name, uid_t owner,
                                       const CopyLimits& limits = {});

// Copies an opened regular file into `dest_dir` under a temporary name, sets
// `mode` and the owner by descriptor, then renames it to `dest_name`. A file
// of more than `max_bytes` is refused.
std::expected<void, FsError> install_file(int source, int dest_dir, const std::string& dest_name, mode_t mode,
                                          uid_t uid, gid_t gid, std::uint64_t max_bytes = UINT64_MAX);

// Opens the folder `absolute_path`, creating what is missing (mode 0755).
// Folders it creates are given to `uid`/`gid` when `give` is set; existing
// ones are left as they are. A symbolic link anywhere in the chain fails
// with ELOOP.
std::expected<Fd, FsError> open_or_create_dirs(const std::string& absolute_path, bool give, uid_t uid, gid_t gid);

// Puts `from` at `to`, both inside `dir`, in one step: exchanged with what
// is at `to` (which is then at `from`, for the caller to remove), or renamed
// there when nothing is. True when something was exchanged. Where the file
// system cannot exchange, the old entry is first renamed to `from` + ".old"
// and reported as exchanged under that name in `displaced`.
std::expected<bool, FsError> replace_at(int dir, const std::string& from, const std::string& to,
                                        std::string& displaced);

// Removes whatever is at `name` inside `dir` (a link itself, never its
// target; a folder with everything inside). Missing is not an error.
std::expected<void, FsError> remove_at(int dir, const std::string& name);

}  // namespace kestrella_installer
