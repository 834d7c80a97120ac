#pragma once
// The user database. With PLATFORM_ROOT set, users are read from the root's
// "/etc/passwd" (so a private tree can give a test user a home inside it);
// otherwise from the system's database.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct UserEntry {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // empty when the entry names none
};

std::optional<UserEntry> lookup_user(uid_t uid);

// The administrators' group, as on the system this stands in for: the group
// named "admin" (from the root's "/etc/group" with PLATFORM_ROOT set).
inline constexpr const char* kAdminGroupName = "admin";

// True when the user `uid` is an administrator: a member of the admin group
// by its primary group or the group's member list, or `gid` (the group a
// process runs with, from the kernel) is that group. False when the
// database has no such group.
bool is_administrator(uid_t uid, gid_t gid);

}  // namespace platform
