#pragma once

// Shared memory that test processes leave behind when they are killed as a
// whole: nothing is left to unlink the audio queues' stream memory
// ("aq-<pid>-<n>") or a test daemon's ring ("kdn_<pid>_<tag>") once both
// ends are gone. Stacks and test daemons sweep it when they end.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace kestrella_testing {

// The pid a name of ours carries after `prefix`, or -1.
inline pid_t shared_memory_owner_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return -1;
  name.remove_prefix(prefix.size());
  pid_t pid = -1;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || pid <= 0) return -1;
  return pid;
}

// Unlinks this user's "aq-<pid>-…" and "kdn_<pid>_…" objects whose process
// has ended. A live process's objects, and other users', stay.
inline void remove_orphaned_shared_memory() {
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    pid_t pid = shared_memory_owner_pid(name, "aq-");
    if (pid < 0) pid = shared_memory_owner_pid(name, "kdn_");
    if (pid < 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    ::shm_unlink(("/" + std::string(name)).c_str());
  }
  ::closedir(dir);
}

}  // namespace kestrella_testing
