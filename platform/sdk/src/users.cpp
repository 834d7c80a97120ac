#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace platform
