/*
 * Copies trees, installs single files, creates folder chains and swaps entries, all relative to
 * open folder descriptors. The openings of files and folders go through openat2_no_links(), which
 * hands back an owned Fd or an errno. New content is written under restrictive modes and gets its
 * final mode when complete; install_file() also keeps it under a temporary name until then. Errors
 * travel as FsError: fail() picks up errno, refuse() carries a fixed text for the reply. Apart
 * from the generator behind temp_name(), nothing is remembered between calls.
 */
#include "safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "kestrella_core/remove_tree.hpp"

namespace kestrella_installer {

// The descriptor held so far is closed before the new one is taken over. Without the self check,
// an object moved onto itself would close its descriptor and then keep the dead number.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FsError::full() const { return fmt::format("{}: {} (errno={})", what, std::strerror(error), error); }

std::string FsError::localized() const { return text.empty() ? std::string(std::strerror(error)) : text; }

namespace {

std::expected<Fd, int> openat2_no_links(int dir, const char* path, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a mode without O_CREAT with EINVAL, where plain open would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // An interrupted or temporarily failed lookup is tried again; any other errno goes back to the
    // caller.
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}

// Reads errno at the moment of the call. A caller that holds its error in a std::expected
// therefore stores it back into errno first.
std::unexpected<FsError> fail(std::string what) { return std::unexpected(FsError{errno, std::move(what)}); }

// For base "a" and the random value 255 this gives ".a.00000000000000ff.tmp". The generator is
// seeded once per thread; should a name be taken already, O_EXCL at the open reports it.
std::string temp_name(const std::string& base) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", base, rng());
}

// The mask drops the set-id and sticky bits and write permission for group and others: 04777
// becomes 0755, 0664 becomes 0644.
mode_t safe_mode(mode_t mode) { return mode & 0755; }

constexpr const char* kTooLarge = "Source is too large";
constexpr const char* kNotPlain = "Source holds a link, FIFO, device or hard-linked file";

std::unexpected<FsError> refuse(std::string what, int error, const char* text) {
  return std::unexpected(FsError{error, std::move(what), text});
}

// What one copy has used of its limits.
struct Budget {
  // One Budget is passed by reference through the whole recursion, so the limits hold for the tree
  // as a whole and not per folder.
  CopyLimits limits;
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
};

// Copies from the current position of `from` until end of file. `left`, when given, is the number
// of bytes still allowed and is reduced as the copy goes on.
std::expected<void, FsError> copy_bytes(int from, int to, const std::string& what, std::uint64_t* left = nullptr) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(what);
    if (n == 0) return {};
    if (left != nullptr) {
      // Tested before the piece is written, and before the subtraction, which would otherwise wrap
      // around. With 100000 left, a first read of 65536 leaves 34464; a next read of 40000 is then
      // refused.
      if (static_cast<std::uint64_t>(n) > *left) return refuse(what, EFBIG, kTooLarge);
      *left -= static_cast<std::uint64_t>(n);
    }
    ssize_t done = 0;
    // write() may take less than it was offered, so the rest is offered again from `done`.
    while (done < n) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(what);
      done += w;
    }
  }
}

std::expected<void, FsError> copy_entries(int source_dir, int dest_dir, uid_t owner, const std::string& where,
                                          Budget& budget, std::size_t depth) {
  if (depth > 32) return refuse(where, ELOOP, "Source folders are nested too deep");
  // closedir() closes the descriptor it was given, while source_dir is still needed for the
  // lookups below. The duplicate shares its read position with source_dir, hence the rewind before
  // listing.
  const int list_fd = ::dup(source_dir);
  if (list_fd < 0) return fail(where);
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return fail(where);
  }
  ::rewinddir(dir);
  // The names are collected first so that the listing is closed before the recursion goes deeper.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    // Stops at one name over the limit. That is enough for the count below to refuse the folder,
    // and a huge folder cannot fill memory.
    if (names.size() > budget.limits.max_entries) break;
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = where + "/" + name;
    if (++budget.entries > budget.limits.max_entries) return refuse(path, EFBIG, kTooLarge);
    struct stat st {};
    if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path);
    // The error is set by hand because no system call failed here. An owner of 0 turns the
    // ownership test off.
    if (owner != 0 && st.st_uid != owner) {
      errno = EPERM;
      return fail(path + " (not owned by the calling user)");
    }
    if (S_ISDIR(st.st_mode)) {
      // O_DIRECTORY makes the open fail if the name has stopped being a folder since the look
      // above.
      auto sub = openat2_no_links(source_dir, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (!sub) {
        errno = sub.error();
        return fail(path);
      }
      // Kept at 0700 while it is being filled. The source's mode follows after the recursion,
      // since it might lack the write permission that filling needs.
      if (::mkdirat(dest_dir, name.c_str(), 0700) != 0) return fail(path);
      auto dsub = openat2_no_links(dest_dir, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (!dsub) {
        errno = dsub.error();
        return fail(path);
      }
      if (auto r = copy_entries(sub->get(), dsub->get(), owner, path, budget, depth + 1); !r) return r;
      if (::fchmod(dsub->get(), safe_mode(st.st_mode)) != 0) return fail(path);
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      // With O_NONBLOCK, a FIFO put in place of the file does not hang the open; the fstat below
      // then sees its type.
      auto in = openat2_no_links(source_dir, name.c_str(), O_RDONLY | O_NONBLOCK);
      if (!in) {
        // A link or FIFO swapped in after the look above.
        if (in.error() == ELOOP) return refuse(path + " (a link)", EPERM, kNotPlain);
        errno = in.error();
        return fail(path);
      }
      struct stat opened {};
      // The entry may have been replaced between the listing and the open.
      if (::fstat(in->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
          (owner != 0 && opened.st_uid != owner)) {
        return refuse(path + " (replaced while it was copied)", EPERM, kNotPlain);
      }
      // O_EXCL insists on a new file, so nothing already in the destination is written through.
      auto out = openat2_no_links(dest_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (!out) {
        errno = out.error();
        return fail(path);
      }
      // Cannot wrap, as `bytes` never passes `max_bytes`. With a limit of 256 MiB and 250 used, 6
      // are left; a 2 MiB file leaves 4, and `bytes` becomes 252.
      std::uint64_t left = budget.limits.max_bytes - budget.bytes;
      if (auto r = copy_bytes(in->get(), out->get(), path, &left); !r) return r;
      budget.bytes = budget.limits.max_bytes - left;
      // Uses the mode read from the open descriptor, so it belongs to the file whose bytes were
      // copied.
      if (::fchmod(out->get(), safe_mode(opened.st_mode)) != 0) return fail(path);
    } else if (S_ISREG(st.st_mode)) {
      return refuse(path + " (a file with more than one link)", EPERM, kNotPlain);
    } else if (S_ISLNK(st.st_mode)) {
      return refuse(path + " (a symbolic link)", EPERM, kNotPlain);
    } else {
      return refuse(path + " (not a file or folder)", EPERM, kNotPlain);
    }
  }
  return {};
}

std::expected<void, FsError> remove_tree_at(int dir, const std::string& name, const std::string& where) {
  const auto removed = kestrella_core::files::remove_at(dir, name, {}, where);
  if (removed.ok()) return {};
  return std::unexpected(FsError{removed.error.value(), removed.failed_path});
}

}  // namespace

std::expected<Fd, int> open_no_symlinks(const std::string& absolute_path, int flags) {
  return openat2_no_links(AT_FDCWD, absolute_path.c_str(), O_RDONLY | O_NONBLOCK | flags);
}

std::expected<std::string, int> real_path(int fd) {
  std::vector<char> buffer(4096);
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // readlink() adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n < 0) return std::unexpected(errno);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// A failure after the folder has been made leaves the partial copy at `dest_name`; removing it is
// up to the caller.
std::expected<void, FsError> copy_tree(int source_dir, int dest_dir, const std::string& dest_name, uid_t owner,
                                       const CopyLimits& limits) {
  struct stat st {};
  if (::fstat(source_dir, &st) != 0) return fail(dest_name);
  if (owner != 0 && st.st_uid != owner) {
    errno = EPERM;
    return fail(dest_name + " (not owned by the calling user)");
  }
  if (::mkdirat(dest_dir, dest_name.c_str(), 0700) != 0) return fail(dest_name);
  auto dest = openat2_no_links(dest_dir, dest_name.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dest) {
    errno = dest.error();
    return fail(dest_name);
  }
  Budget budget{limits};
  if (auto r = copy_entries(source_dir, dest->get(), owner, dest_name, budget, 0); !r) return r;
  // Comes last for the same reason as in the subfolders: the mode may take away write permission.
  if (::fchmod(dest->get(), safe_mode(st.st_mode)) != 0) return fail(dest_name);
  return {};
}

std::expected<void, FsError> install_file(int source, int dest_dir, const std::string& dest_name, mode_t mode,
                                          uid_t uid, gid_t gid, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return fail(dest_name);
  // Refuses a large source before anything is created. The bytes are counted again during the
  // copy, because the file can grow after this look.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse(dest_name, EFBIG, kTooLarge);
  const std::string tmp = temp_name(dest_name);
  auto out = openat2_no_links(dest_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) {
    errno = out.error();
    return fail(tmp);
  }
  // Used by the failure paths after this point, so that no temporary file stays behind.
  auto undo = [&] { ::unlinkat(dest_dir, tmp.c_str(), 0); };
  std::uint64_t left = max_bytes;
  if (auto r = copy_bytes(source, out->get(), dest_name, &left); !r) {
    undo();
    return r;
  }
  // Owner first: chown clears the mode's set-id bits, so the mode is set after.
  if (::fchown(out->get(), uid, gid) != 0 || ::fchmod(out->get(), mode) != 0) {
    // unlinkat() in undo() may overwrite errno, so the first error is kept aside for fail().
    const int e = errno;
    undo();
    errno = e;
    return fail(dest_name);
  }
  // Within one folder the rename replaces an existing `dest_name` in a single step: a reader sees
  // the old file or the complete new one.
  if (::renameat(dest_dir, tmp.c_str(), dest_dir, dest_name.c_str()) != 0) {
    const int e = errno;
    undo();
    errno = e;
    return fail(dest_name);
  }
  return {};
}

// Walks down from "/" and opens each component relative to the folder before it, so renaming a
// parent meanwhile does not divert the walk.
std::expected<Fd, FsError> open_or_create_dirs(const std::string& absolute_path, bool give, uid_t uid, gid_t gid) {
  auto current = openat2_no_links(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  if (!current) {
    errno = current.error();
    return fail("/");
  }
  std::string walked;
  std::size_t i = 1;
  // The start at 1 skips the leading slash. "/a//b/" yields "a", "", "b" and "", and the empty
  // parts are passed over.
  while (i <= absolute_path.size()) {
    const std::size_t slash = absolute_path.find('/', i);
    const std::size_t end = slash == std::string::npos ? absolute_path.size() : slash;
    const std::string part = absolute_path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EINVAL;
      return fail(absolute_path);
    }
    walked += "/" + part;
    auto next = openat2_no_links(current->get(), part.c_str(), O_RDONLY | O_DIRECTORY);
    if (!next && next.error() == ENOENT) {
      // EEXIST means someone else made the entry since the failed open. The second open then
      // settles whether it is a real folder.
      if (::mkdirat(current->get(), part.c_str(), 0755) != 0 && errno != EEXIST) return fail(walked);
      next = openat2_no_links(current->get(), part.c_str(), O_RDONLY | O_DIRECTORY);
      if (next && give && ::fchown(next->get(), uid, gid) != 0) return fail(walked);
    }
    if (!next) {
      errno = next.error();
      return fail(walked);
    }
    current = std::move(next);
  }
  return std::move(*current);
}

std::expected<bool, FsError> replace_at(int dir, const std::string& from, const std::string& to,
                                        std::string& displaced) {
  // After an exchange the old entry sits under the new one's former name; the fallback below
  // changes this to the ".old" name.
  displaced = from;
  // The two renames can miss each other when entries come and go at `to`, so the pair is repeated,
  // but not forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == ENOENT) {
      // Nothing at `to` (or `from` is gone: the rename says which).
      if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return false;
      if (errno == EEXIST) continue;  // something appeared at `to`: exchange it
      return fail(to);
    }
    // These three errors mean that the exchange is not supported; others are real failures.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(to);
    // No exchange here: the old one steps aside first and goes only once the
    // new one is in place.
    displaced = from + ".old";
    // A non-empty folder left under this name would make the rename below fail.
    remove_tree_at(dir, displaced, displaced);
    const bool had_old = ::renameat(dir, to.c_str(), dir, displaced.c_str()) == 0;
    if (!had_old && errno != ENOENT) return fail(to);
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) {
      const int e = errno;
      // Puts the old entry back, so that a failed replacement does not leave `to` empty.
      if (had_old) ::renameat(dir, displaced.c_str(), dir, to.c_str());
      errno = e;
      return fail(to);
    }
    return had_old;
  }
  errno = EBUSY;
  return fail(to);
}

std::expected<void, FsError> remove_at(int dir, const std::string& name) { return remove_tree_at(dir, name, name); }

}  // namespace kestrella_installer
