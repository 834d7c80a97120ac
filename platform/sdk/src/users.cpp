/*
 * Reads users and groups from files under the private root when one is set, and through the C
 * library's system lookups otherwise. is_administrator builds on lookup_user and then tests one
 * group entry, the first with the admin name. The re-entrant calls place their strings in a local
 * buffer, so results are copied out before it goes away.
 */
#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace platform {

std::optional<UserEntry> lookup_user(uid_t uid) {
  auto entry_of = [](const passwd& pw) {
    return UserEntry{pw.pw_uid, pw.pw_gid, pw.pw_name != nullptr ? pw.pw_name : "",
                     pw.pw_dir != nullptr ? pw.pw_dir : ""};
  };
  if (!root().empty()) {
    std::FILE* file = std::fopen(map_path("/etc/passwd").c_str(), "re");
    if (file == nullptr) return std::nullopt;
    std::optional<UserEntry> found;
    // The re-entrant form: the installer helper looks users up from one
    // thread per connection.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    while (::fgetpwent_r(file, &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
      if (pw.pw_uid == uid) {
        found = entry_of(pw);
        break;
      }
    }
    std::fclose(file);
    return found;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == ERANGE) buffer.resize(buffer.size() * 2);
  if (result == nullptr) return std::nullopt;
  return entry_of(pw);
}

bool is_administrator(uid_t uid, gid_t gid) {
  const auto user = lookup_user(uid);
  auto member = [&](const group& g) {
    // The gid test comes first and needs no user entry, so a process running with the group passes
    // even when its uid is unknown.
    if (g.gr_gid == gid || (user && user->gid == g.gr_gid)) return true;
    if (!user || g.gr_mem == nullptr) return false;
    // The member list holds names, not uids, and ends with a null pointer.
    for (char** m = g.gr_mem; *m != nullptr; ++m) {
      if (user->name == *m) return true;
    }
    return false;
  };
  std::vector<char> buffer(65536);
  group g{};
  group* result = nullptr;
  if (!root().empty()) {
    std::FILE* file = std::fopen(map_path("/etc/group").c_str(), "re");
    if (file == nullptr) return false;
    bool found = false;
    while (::fgetgrent_r(file, &g, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
      if (std::strcmp(g.gr_name, kAdminGroupName) == 0) {
        found = member(g);
        break;
      }
    }
    std::fclose(file);
    return found;
  }
  while (::getgrnam_r(kAdminGroupName, &g, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return result != nullptr && member(g);
}

}  // namespace platform
