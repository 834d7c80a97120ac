/*
 * Loads, saves and removes the daemon's state as one JSON file, whose path is worked out anew by
 * each operation. The file lies under the home folder, or under /tmp when no home is found, and
 * the flag in the location then turns on stricter checks of the folder and of the file being read.
 * A save prepares the folder, builds the text and replaces the file by a rename, so a load, which
 * takes no lock, opens either the old file or the new one. Blocking file work runs through
 * spawn_blocking, which adds its own layer of failure around each job's result.
 */
#include "kestrella_daemon/state/persistence.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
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

auto log() { return kestrella_logging::logger("kestrella_daemon::state::persistence"); }

struct Location {
  fs::path file;
  // True when the file lies in the shared /tmp fallback, where another user
  // may have planted the folder or a link in our place.
  bool shared_base = false;
};

// Doubles the buffer while the entry does not fit: from 16384, used when the system names no size,
// up to a last try with 1048576 bytes. The path is returned as a copy because pw_dir points into
// the local buffer.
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
  // An empty HOME counts as unset; otherwise the state path would become relative to the working
  // directory.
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

Error os_error(const std::error_code& ec) {
  return Error::msg(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// Saves run one after another: each builds its text and writes it while
// holding this lock.
kestrella_async::Mutex<>& save_lock() {
  static kestrella_async::Mutex<> lock;
  return lock;
}

// Creates the folder when a status query of it fails. Returns whether it
// was created. In the shared fallback base the folder must be a real folder
// (not a link) owned by us, else nothing is written there.
std::expected<bool, Error> prepare_folder(const Location& location) {
  const fs::path folder = location.file.parent_path();
  bool created = false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (location.shared_base) {
      // EEXIST is no failure here: the name may have appeared since the query, or be a dangling
      // link, for which stat fails too. The lstat check below decides whether it is acceptable.
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    } else {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return std::unexpected(os_error(ec));
    }
    created = true;
  }
  if (location.shared_base) {
    // lstat reports a link as a link, so one pointing to a proper folder still fails the test.
    // This runs for a folder that already existed as well as for a new one.
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      return std::unexpected(
          Error::msg(fmt::format("{} is not a folder owned by the current user", folder.string())));
    }
  }
  return created;
}

// One write may take fewer bytes than offered. If 4096 of 10000 bytes were taken, the next call
// starts at offset 4096 with 5904 left. An empty text succeeds without a write.
std::expected<void, Error> write_all(int fd, const std::string& text) {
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

// Temporary file (created new, mode 0600, never through a link), content,
// sync, rename, then the folder's entry synced. A failed step removes the
// temporary file.
std::expected<void, Error> write_through_temporary(const fs::path& file, const std::string& text) {
  // The temporary file sits beside the target because a rename cannot cross file systems. mkostemp
  // replaces the X characters in place, so tmp_name holds the real name afterwards.
  std::string tmp_name = file.string() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  // The flag tells whether the descriptor still has to be closed. Callers build the error before
  // the call, so close and unlink cannot overwrite the errno it came from.
  auto fail = [&](Error error, bool open) -> std::expected<void, Error> {
    if (open) ::close(fd);
    ::unlink(tmp_name.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd, text); !written) return fail(std::move(written.error()), true);
  // The content must reach storage before the rename; after a crash the final name could otherwise
  // point to an incomplete file.
  if (::fsync(fd) != 0) return fail(os_error(errno), true);
  // The descriptor is not closed a second time after a failure: Linux has normally released it
  // already, and the number may belong to another thread's file.
  if (::close(fd) != 0) return fail(os_error(errno), false);
  if (::rename(tmp_name.c_str(), file.c_str()) != 0) return fail(os_error(errno), false);
  // The rename itself reaches storage only with the folder's entry.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new file is already in place. An error means only that the rename was not
  // confirmed on storage, and no temporary file is left to remove.
  if (dir < 0) return std::unexpected(os_error(errno));
  const int synced = ::fsync(dir);
  // Kept aside because the close that follows may change errno.
  const int sync_error = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(os_error(sync_error));
  return {};
}

// Every failure gives the same empty result, so the caller cannot tell a missing file from an
// unreadable one. An empty file gives an empty text instead.
std::optional<std::string> read_file(const Location& location) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (location.shared_base) flags |= O_NOFOLLOW;
  const int fd = ::open(location.file.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // The checks use the open descriptor, not the path, so the file examined is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      (location.shared_base && info.st_uid != ::geteuid())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

fs::path state_file_path() { return resolve_location().file; }

asio::awaitable<shared::SharedState> load_state() {
  const Location location = resolve_location();
  // Named before the co_await: g++ 12 mishandles captured temporaries there.
  auto read = [location]() { return read_file(location); };
  auto text = co_await kestrella_async::spawn_blocking(std::move(read));
  // Covers both a job that failed to run and a file that could not be read; either way the daemon
  // starts with a fresh state.
  if (!text || !*text) co_return shared::SharedState::create();
  auto state = shared::SharedState::from_snapshot_json(**text);
  if (!state) {
    // Bad content does not stop the start. The file stays as it is until a save replaces it or it
    // is removed.
    log()->warn("Failed to deserialize state file ({}): {}", location.file.string(), state.error());
    co_return shared::SharedState::create();
  }
  log()->debug("Loaded state from {}", location.file.string());
  co_return std::move(*state);
}

asio::awaitable<std::expected<void, Error>> save_state(shared::SharedState state) {
  // Taken before the text is built, so an earlier save cannot finish last and put its older text
  // over a newer one.
  auto guard = co_await save_lock().lock();
  const Location location = resolve_location();

  auto prepare = [location]() { return prepare_folder(location); };
  auto prepared = co_await kestrella_async::spawn_blocking(std::move(prepare));
  // Three layers are unpacked in turn: whether the job ran, whether prepare_folder succeeded, and
  // whether it created the folder.
  if (!prepared) co_return std::unexpected(Error::msg(prepared.error().message));
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  if (**prepared) log()->info("Created directory: {}", location.file.parent_path().string());

  auto text = co_await shared::serialization::to_snapshot_json(state);
  if (!text) co_return std::unexpected(std::move(text.error()));

  auto write = [file = location.file, content = std::move(*text)]() {
    return write_through_temporary(file, content);
  };
  auto written = co_await kestrella_async::spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(Error::msg(written.error().message));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  log()->debug("State written to {}", location.file.string());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> remove_state_file() {
  const fs::path path = resolve_location().file;
  // An empty optional means there was nothing to remove. lstat and unlink both act on the name
  // itself, so a link is removed and its target is left alone.
  auto remove = [path]() -> std::optional<std::expected<void, Error>> {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
    return std::expected<void, Error>{};
  };
  auto removed = co_await kestrella_async::spawn_blocking(std::move(remove));
  if (!removed) co_return std::unexpected(Error::msg(removed.error().message));
  // A missing file counts as success, so the removal can be repeated.
  if (!*removed) co_return std::expected<void, Error>{};
  if (!**removed) co_return std::unexpected(std::move((*removed)->error()));
  log()->debug("State file {} removed", path.string());
  co_return std::expected<void, Error>{};
}

}  // namespace kestrella_daemon::state::persistence
