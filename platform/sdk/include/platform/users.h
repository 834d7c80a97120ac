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

}  // namespace platform
