#include "kestrella_daemon/state/persistence.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrella_async/mutex.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/state/shared/serialization.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::persistence {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "daemon_state.json";
// The last file a save wrote completely, kept beside the state file: what a
// damaged state file is restored from.
constexpr const char* kLastGoodSuffix = ".last-good";
// Between a damaged file's name and the time it was set aside.
constexpr const char* kCorruptInfix = ".corrupt-";

auto persistence_log() { return kestrella_logging::logger("kestrella_daemon::state::persistence"); }

struct Location {
  fs::path file;
  // True when the file lies in the shared /tmp fallback, where another user
  // may have planted the folder or a link in our place.
  bool shared_base = false;
};

std::optional<std::string> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

Location resolve_location() {
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    home = home_from_user_database();
  }
  if (!home) return {fs::path("/tmp") / "Kestrella" / kFileName, true};
  return {fs::path(*home) / "Library" / "Application Support" / "Kestrella" / kFileName, false};
}

Error os_error(int error_number) {
  return Error::msg(fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number));
}

fs::path last_good_path(const fs::path& file) { return fs::path(file.string() + kLastGoodSuffix); }

// Saves run one after another: each builds its text and writes it while
// holding this lock.
kestrella_async::Mutex<>& save_lock() {
  static kestrella_async::Mutex<> lock;
  return lock;
}

// Takes group and other write access off our own settings folder, whatever
// the file-creation mask was when it was made: whoever can write there can
// put a file of theirs in place of the state file or its copy.
std::expected<void, Error> restrict_folder(const fs::path& folder, bool shared_base) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared_base ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error));
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    // In the shared fallback base another user may have made it first.
    if (shared_base) {
      return std::unexpected(Error::msg(fmt::format("{} is not a folder owned by the current user", folder.string())));
    }
    return {};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const mode_t mode = info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (::fchmod(fd, mode) == 0) {
      persistence_log()->warn("Settings folder {} was writable by other users; its mode is now {:o}", folder.string(),
                              mode);
    } else {
      persistence_log()->warn("Settings folder {} is writable by other users and its mode cannot be changed: {}",
                              folder.string(), std::generic_category().message(errno));
    }
  }
  ::close(fd);
  return {};
}

// Creates the folder when a status query of it fails, every missing folder
// with mode 0755 (0700 in the shared fallback base) so that none of them is
// writable by others under a permissive file-creation mask. Returns whether
// it was created. In the shared fallback base the folder must be a real
// folder (not a link) owned by us, else nothing is written there.
std::expected<bool, Error> prepare_folder(const Location& location) {
  const fs::path folder = location.file.parent_path();
  bool created = false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (location.shared_base) {
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    } else {
      fs::path partial;
      for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
      }
    }
    created = true;
  }
  if (auto restricted = restrict_folder(folder, location.shared_base); !restricted) {
    return std::unexpected(std::move(restricted.error()));
  }
  return created;
}

std::expected<void, Error> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Temporary file (created new, mode 0600 or `mode`, never through a link),
// content, sync, rename, then the folder's entry synced. A failed step
// removes the temporary file. Only the name is replaced: a file that had
// other names keeps its content under them.
std::expected<void, Error> write_through_temporary(const fs::path& file, const std::string& text,
                                                   std::optional<mode_t> mode = std::nullopt) {
  std::string tmp_name = file.string() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto fail = [&](Error error, bool open) -> std::expected<void, Error> {
    if (open) ::close(fd);
    ::unlink(tmp_name.c_str());
    return std::unexpected(std::move(error));
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail(os_error(errno), true);
  if (auto written = write_all(fd, text); !written) return fail(std::move(written.error()), true);
  if (::fsync(fd) != 0) return fail(os_error(errno), true);
  if (::close(fd) != 0) return fail(os_error(errno), false);
  if (::rename(tmp_name.c_str(), file.c_str()) != 0) return fail(os_error(errno), false);
  // The rename itself reaches storage only with the folder's entry.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(os_error(errno));
  const int synced = ::fsync(dir);
  const int sync_error = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(os_error(sync_error));
  return {};
}

// Why a file opened as the state file or its copy is not the user's own:
// only a regular file of the current user with a single name is. A second
// name of a file that lives on elsewhere (a hard link someone made to a
// file of theirs) is not.
std::optional<std::string> not_own_file(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid()) return fmt::format("owned by another user (uid {})", info.st_uid);
  if (info.st_nlink != 1) return fmt::format("{} names link to it", info.st_nlink);
  return std::nullopt;
}

// A file the user linked into the settings folder (say from a folder of
// dotfiles): where the link leads, resolved once. The folder is writable by
// nobody else, so a link in it is the user's; it is followed only to a
// regular file of theirs with one name, checked on the open descriptor.
struct LinkedFile {
  fs::path target;
  int fd = -1;  // open for reading, without following a link
  struct stat info {};
};

std::expected<LinkedFile, std::string> open_link_target(const fs::path& link) {
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENOENT) return std::unexpected(std::string("a symbolic link to nothing that exists"));
    return std::unexpected(
        fmt::format("a symbolic link that cannot be followed: {}", std::generic_category().message(errno)));
  }
  LinkedFile linked{fs::path(resolved)};
  std::free(resolved);
  linked.fd = ::open(linked.target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (linked.fd < 0) {
    return std::unexpected(
        fmt::format("a symbolic link to {}: {}", linked.target.string(), std::generic_category().message(errno)));
  }
  std::optional<std::string> refused;
  if (::fstat(linked.fd, &linked.info) != 0) {
    refused = std::generic_category().message(errno);
  } else {
    refused = not_own_file(linked.info);
  }
  if (refused) {
    ::close(linked.fd);
    return std::unexpected(fmt::format("a symbolic link to {}, {}", linked.target.string(), *refused));
  }
  return linked;
}

// Where a save writes `file`: the file a link there leads to, when that is
// one the daemon may write in its place (the link then stays a link, and
// the new file keeps the old one's access mode); else the name itself,
// which replaces whatever stands there.
struct WriteTarget {
  fs::path path;
  std::optional<mode_t> mode;
};

WriteTarget write_target(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {file, std::nullopt};
  auto linked = open_link_target(file);
  if (!linked) return {file, std::nullopt};
  ::close(linked->fd);
  // As on reading: a file that large was never a state file.
  if (static_cast<std::uint64_t>(linked->info.st_size) > MAX_STATE_FILE_BYTES) return {file, std::nullopt};
  return {linked->target, static_cast<mode_t>(linked->info.st_mode & 0666)};
}

std::expected<void, Error> write_file_or_link_target(const fs::path& file, const std::string& text) {
  const WriteTarget target = write_target(file);
  return write_through_temporary(target.path, text, target.mode);
}

// What reading the state file found.
struct FileRead {
  enum class Kind { Missing, Unreadable, Text } kind = Kind::Missing;
  std::string text;    // Text: the whole content
  std::string reason;  // Unreadable: why
  // Text read through a link: the file it leads to.
  std::optional<fs::path> linked_to = std::nullopt;
};

// Opened without following a link and without waiting for a writer (a FIFO
// planted at the path must not hold start-up), then checked on the open
// descriptor before a byte is read: only a regular file of ours with a
// single name, within the size limit, is read. A link is followed only to
// such a file.
FileRead read_file(const fs::path& path) {
  std::optional<fs::path> linked_to;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat info {};
  if (fd < 0 && errno == ELOOP) {
    auto linked = open_link_target(path);
    if (!linked) return {FileRead::Kind::Unreadable, {}, std::move(linked.error())};
    fd = linked->fd;
    info = linked->info;
    linked_to = std::move(linked->target);
  } else if (fd < 0) {
    if (errno == ENOENT) return {};
    return {FileRead::Kind::Unreadable, {}, std::generic_category().message(errno)};
  }
  auto unreadable = [fd](std::string reason) {
    ::close(fd);
    return FileRead{FileRead::Kind::Unreadable, {}, std::move(reason)};
  };
  if (!linked_to) {
    if (::fstat(fd, &info) != 0) return unreadable(std::generic_category().message(errno));
    if (auto refused = not_own_file(info)) return unreadable(std::move(*refused));
  }
  if (static_cast<std::uint64_t>(info.st_size) > MAX_STATE_FILE_BYTES) {
    const std::string size = fmt::format("{} bytes, more than the {} allowed", info.st_size, MAX_STATE_FILE_BYTES);
    return unreadable(linked_to ? fmt::format("a symbolic link to {}, {}", linked_to->string(), size) : size);
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::generic_category().message(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > MAX_STATE_FILE_BYTES) return unreadable("grew past the size limit while read");
  }
  ::close(fd);
  return {FileRead::Kind::Text, std::move(text), {}, std::move(linked_to)};
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Writes `text` into a new file of its own (never through a name that
// exists).
bool write_new_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, text).has_value();
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// Sets the state file or its last good copy aside as "<name>.corrupt-<UTC
// time>" (a counter added when that name is taken), so that the next save
// cannot overwrite the user's settings. Whatever stands at the name is
// renamed; a file read through the user's link keeps the link, and its
// text is kept in a new file of that name instead (the next save writes
// through the link).
std::optional<fs::path> set_aside(const fs::path& file, const FileRead& read) {
  const std::string base = file.string() + kCorruptInfix + utc_stamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    if (read.linked_to) {
      if (write_new_file(target, read.text)) return target;
    } else if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno != EEXIST) {
      persistence_log()->error("Could not set the unreadable state file {} aside: {}", file.string(),
                               std::generic_category().message(errno));
      return std::nullopt;
    }
  }
  persistence_log()->error("Could not set the unreadable state file {} aside: no free name", file.string());
  return std::nullopt;
}

// A set-aside copy's place in time: its UTC stamp, then its counter.
std::pair<std::string, int> set_aside_age(const std::string& name) {
  const std::string after = name.substr(name.rfind(kCorruptInfix) + std::string_view(kCorruptInfix).size());
  const auto dash = after.find('-');
  if (dash == std::string::npos) return {after, 0};
  return {after.substr(0, dash), std::atoi(after.c_str() + dash + 1)};
}

// Keeps a copy within the size limit (a copy is kept for whoever wants to
// look at it, and a file larger than that was never a state file) without
// ever writing through its name: the name may be a second one of a file
// that lives on elsewhere. A file of ours with that one name is replaced by
// a new file holding its first bytes; any other name is removed, which
// leaves the file it names elsewhere as it was.
void cap_set_aside_size(const fs::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      static_cast<std::uint64_t>(named.st_size) <= MAX_STATE_FILE_BYTES) {
    return;
  }
  auto remove_name = [&path] {
    if (::unlink(path.c_str()) == 0) {
      persistence_log()->info("Removed the damaged copy {}: larger than {} bytes", path.string(), MAX_STATE_FILE_BYTES);
    }
  };
  if (not_own_file(named)) return remove_name();
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return;
  struct stat info {};
  if (::fstat(in, &info) != 0 || not_own_file(info) || info.st_ino != named.st_ino || info.st_dev != named.st_dev) {
    ::close(in);
    return remove_name();
  }
  std::string cut_name = path.string() + ".cut.XXXXXX";
  const int out = ::mkostemp(cut_name.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return;
  }
  std::uint64_t left = MAX_STATE_FILE_BYTES;
  bool copied = true;
  char chunk[65536];
  while (left > 0) {
    const ssize_t n = ::read(in, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    if (!write_all(out, std::string_view(chunk, static_cast<std::size_t>(n)))) {
      copied = false;
      break;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(in);
  if (::close(out) != 0) copied = false;
  if (copied && ::rename(cut_name.c_str(), path.c_str()) == 0) {
    persistence_log()->info("Kept copy {} cut to its first {} bytes", path.string(), MAX_STATE_FILE_BYTES);
    return;
  }
  ::unlink(cut_name.c_str());
}

// Keeps the newest KEPT_DAMAGED_COPIES set-aside copies, each within the
// size limit, and removes the older ones (by name, never through a link).
void prune_set_aside(const fs::path& file) {
  const fs::path folder = file.parent_path();
  const std::string prefix = file.filename().string() + ".";
  std::vector<std::pair<std::pair<std::string, int>, fs::path>> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.find(kCorruptInfix) == std::string::npos) continue;
    copies.emplace_back(set_aside_age(name), entry.path());
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const fs::path& path = copies[i].second;
    if (i < KEPT_DAMAGED_COPIES) {
      cap_set_aside_size(path);
    } else if (::unlink(path.c_str()) == 0) {
      persistence_log()->info("Removed the old damaged copy {}", path.string());
    }
  }
}

// A file's settings as far as they can be read; none when nothing of it can.
struct Decoded {
  shared::SharedState state;
  std::vector<std::string> dropped;
  std::uint32_t restored = 0;
};

// `report_failure`: whether a text that is no JSON object at all is logged
// here (the state file's own decoding failure is logged by its caller).
std::optional<Decoded> decode_what_it_can(const fs::path& path, const std::string& text, bool report_failure) {
  auto repaired = shared::serialization::decode_damaged_snapshot(text);
  if (!repaired) {
    if (report_failure) {
      persistence_log()->warn("Failed to deserialize state file ({}): {}", path.string(), repaired.error());
    }
    return std::nullopt;
  }
  // Each loss once; a file of thousands of bad entries gets a count.
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < repaired->dropped.size() && i < kShown; ++i) {
    persistence_log()->warn("State file {}: left out {}", path.string(), repaired->dropped[i]);
  }
  if (repaired->dropped.size() > kShown) {
    persistence_log()->warn("State file {}: {} more values left out", path.string(), repaired->dropped.size() - kShown);
  }
  return Decoded{std::move(repaired->state), std::move(repaired->dropped), repaired->restored};
}

// The last good copy as read: its text, or why it cannot be read.
FileRead read_last_good(const Location& location) {
  const fs::path path = last_good_path(location.file);
  FileRead read = read_file(path);
  if (read.kind == FileRead::Kind::Unreadable) {
    persistence_log()->warn("Last good state file {} cannot be read: {}", path.string(), read.reason);
  }
  return read;
}

LoadedFile read_and_decode(const Location& location) {
  using Status = LoadedFile::Status;
  // Whoever could write into the folder could replace the files read here.
  struct stat folder_info {};
  if (::stat(location.file.parent_path().c_str(), &folder_info) != 0) {
    return {shared::SharedState::create(), Status::Missing, {}};
  }
  if (auto restricted = restrict_folder(location.file.parent_path(), location.shared_base);
      !restricted && location.shared_base) {
    persistence_log()->warn("State file {} cannot be read: {}", location.file.string(), restricted.error().report());
    return {shared::SharedState::create(), Status::Unreadable, {}};
  }
  const fs::path copy_path = last_good_path(location.file);
  FileRead read = read_file(location.file);
  std::optional<fs::path> kept;
  std::optional<fs::path> copy_kept;
  // A copy too large to keep may have lost its name (when that was not its
  // only one): it is then named nowhere as kept.
  auto prune = [&] {
    prune_set_aside(location.file);
    for (auto* named : {&kept, &copy_kept}) {
      struct stat info {};
      if (*named && ::lstat((*named)->c_str(), &info) != 0) named->reset();
    }
  };
  if (read.kind == FileRead::Kind::Text) {
    auto state = shared::SharedState::from_snapshot_json(read.text);
    if (state) {
      persistence_log()->debug("Loaded state from {}", location.file.string());
      return {std::move(*state), Status::Loaded, {}};
    }
    persistence_log()->warn("Failed to deserialize state file ({}): {}", location.file.string(), state.error());
    // One bad value costs only itself: what the file still holds is kept,
    // and the file itself is kept aside for whoever wants to look at it.
    if (auto repaired = decode_what_it_can(location.file, read.text, false)) {
      kept = set_aside(location.file, read);
      if (kept) persistence_log()->warn("Damaged state file kept as {}", kept->string());
      prune();
      return {std::move(repaired->state), Status::Repaired, std::move(kept), repaired->restored};
    }
  } else if (read.kind == FileRead::Kind::Unreadable) {
    persistence_log()->warn("State file {} cannot be read: {}", location.file.string(), read.reason);
  }
  if (read.kind != FileRead::Kind::Missing) {
    kept = set_aside(location.file, read);
    if (kept) persistence_log()->warn("Unreadable state file kept as {}", kept->string());
  }

  // Nothing of the file can be read: the last good copy takes its place.
  FileRead copy = read_last_good(location);
  if (copy.kind == FileRead::Kind::Missing && read.kind == FileRead::Kind::Missing) {
    // Neither file nor copy: a first launch.
    return {shared::SharedState::create(), Status::Missing, {}};
  }
  if (copy.kind == FileRead::Kind::Text) {
    if (auto last_good = decode_what_it_can(copy_path, copy.text, true)) {
      if (read.kind == FileRead::Kind::Missing) {
        // Without the state file (deleted by hand, say), the copy still
        // holds the user's settings.
        persistence_log()->warn("State file {} is missing; restored the settings from {}", location.file.string(),
                                copy_path.string());
      } else {
        persistence_log()->warn("Restored the settings from {} in place of the damaged {}", copy_path.string(),
                                kept ? kept->string() : location.file.string());
      }
      prune();
      return {std::move(last_good->state), Status::Restored, std::move(kept), last_good->restored};
    }
  }

  // Both are damaged. The copy is kept aside as well (the first save would
  // write over it), and whatever either still holds whole (a file cut short
  // holds every entry before the cut) is kept.
  if (copy.kind != FileRead::Kind::Missing) {
    copy_kept = set_aside(copy_path, copy);
    if (copy_kept) persistence_log()->warn("Damaged last good state file kept as {}", copy_kept->string());
  }
  prune();
  std::optional<shared::serialization::RepairedState> from_file;
  std::optional<shared::serialization::RepairedState> from_copy;
  if (read.kind == FileRead::Kind::Text) from_file = shared::serialization::salvage_cut_snapshot(read.text);
  if (copy.kind == FileRead::Kind::Text) from_copy = shared::serialization::salvage_cut_snapshot(copy.text);
  LoadedFile loaded{shared::SharedState::create(), Status::Unreadable, std::move(kept)};
  loaded.copy_set_aside = std::move(copy_kept);
  const bool take_copy = from_copy && (!from_file || from_copy->restored > from_file->restored);
  if (auto& salvaged = take_copy ? from_copy : from_file) {
    persistence_log()->warn("Kept {} settings that {} still held whole before it was cut", salvaged->restored,
                            (take_copy ? copy_path : location.file).string());
    loaded.state = std::move(salvaged->state);
    loaded.status = take_copy ? Status::Restored : Status::Repaired;
    loaded.restored = salvaged->restored;
    return loaded;
  }
  persistence_log()->warn("No settings could be kept from {} or {}; the settings were reset", location.file.string(),
                          copy_path.string());
  return loaded;
}

// "No space left on device (os error 28)" -> "no space left on device": the
// reason as the interface shows it after "cannot save its settings: ".
std::string failure_reason(const Error& error) {
  std::string text = error.message;
  if (const auto cut = text.rfind(" (os error "); cut != std::string::npos && text.ends_with(")")) text.resize(cut);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

asio::awaitable<std::expected<void, Error>> write_state(const shared::SharedState& state) {
  const Location location = resolve_location();

  auto prepare = [location]() { return prepare_folder(location); };
  auto prepared = co_await kestrella_async::spawn_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(Error::msg(prepared.error().message));
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  if (**prepared) persistence_log()->info("Created directory: {}", location.file.parent_path().string());

  auto text = co_await shared::serialization::to_snapshot_json(state);
  if (!text) co_return std::unexpected(std::move(text.error()));

  // The state file, then the same text as the last good copy: a file
  // damaged later (truncated, overwritten) is restored from the copy. The
  // copy is only ever written from a save that succeeded.
  auto write = [file = location.file, content = std::move(*text)]() -> std::expected<void, Error> {
    if (auto written = write_file_or_link_target(file, content); !written) return written;
    if (auto copied = write_file_or_link_target(last_good_path(file), content); !copied) {
      persistence_log()->warn("Could not keep a copy of the state in {}: {}", last_good_path(file).string(),
                              copied.error().report());
    }
    return {};
  };
  auto written = co_await kestrella_async::spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(Error::msg(written.error().message));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  persistence_log()->debug("State written to {}", location.file.string());
  co_return std::expected<void, Error>{};
}

}  // namespace

fs::path state_file_path() { return resolve_location().file; }

fs::path last_good_file_path() { return last_good_path(resolve_location().file); }

asio::awaitable<LoadedFile> read_state_file() {
  const Location location = resolve_location();
  // Named before the co_await: g++ 12 mishandles captured temporaries there.
  auto read = [location]() { return read_and_decode(location); };
  auto loaded = co_await kestrella_async::spawn_blocking(std::move(read));
  if (!loaded) co_return LoadedFile{shared::SharedState::create(), LoadedFile::Status::Unreadable, {}};
  co_return std::move(*loaded);
}

asio::awaitable<void> remove_stale_temporary_files() {
  const fs::path file = resolve_location().file;
  auto remove = [file]() {
    // "<name>.tmp.XXXXXX" of the state file and of its copy, and the plain
    // "<name>.tmp" of earlier versions; for a file the user linked in, the
    // temporary files beside the file the link leads to.
    struct Leftovers {
      fs::path folder;
      std::string prefix;
      bool plain;  // "<prefix>" itself too
    };
    std::vector<Leftovers> places;
    for (const fs::path& name : {file, last_good_path(file)}) {
      places.push_back({name.parent_path(), name.filename().string() + ".tmp", true});
      const WriteTarget target = write_target(name);
      if (target.path != name) {
        places.push_back({target.path.parent_path(), target.path.filename().string() + ".tmp", false});
      }
    }
    for (const auto& place : places) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(place.folder, ec)) {
        const std::string name = entry.path().filename().string();
        const bool ours = (place.plain && name == place.prefix) ||
                          (name.size() == place.prefix.size() + 7 && name.starts_with(place.prefix + "."));
        if (!ours) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
          continue;
        }
        if (::unlink(entry.path().c_str()) == 0) {
          persistence_log()->info("Removed the temporary file {} of an unfinished save", entry.path().string());
        }
      }
    }
    return true;
  };
  (void)co_await kestrella_async::spawn_blocking(std::move(remove));
}

asio::awaitable<shared::SharedState> load_state() {
  auto loaded = co_await read_state_file();
  co_return std::move(loaded.state);
}

asio::awaitable<std::expected<void, Error>> save_state(shared::SharedState state) {
  auto guard = co_await save_lock().lock();
  auto saved = co_await write_state(state);
  // Whoever saved, the interface and the diagnostics learn whether saving
  // works: a failure stays reported until a save succeeds.
  if (saved) {
    state.file_health->clear_save_error();
  } else {
    state.file_health->set_save_error(failure_reason(saved.error()));
  }
  co_return saved;
}

asio::awaitable<std::expected<void, Error>> remove_state_file() {
  const fs::path path = resolve_location().file;
  auto remove = [path]() -> std::optional<std::expected<void, Error>> {
    // The kept copy goes too: a reset must not be undone by restoring it.
    const fs::path copy = last_good_path(path);
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
    return std::expected<void, Error>{};
  };
  auto removed = co_await kestrella_async::spawn_blocking(std::move(remove));
  if (!removed) co_return std::unexpected(Error::msg(removed.error().message));
  if (!*removed) co_return std::expected<void, Error>{};
  if (!**removed) co_return std::unexpected(std::move((*removed)->error()));
  persistence_log()->debug("State file {} removed", path.string());
  co_return std::expected<void, Error>{};
}

}  // namespace kestrella_daemon::state::persistence
