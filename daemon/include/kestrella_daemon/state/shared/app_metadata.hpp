#pragma once
// What the daemon knows about the application behind a process.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrella_daemon::state::shared {

struct AppMetadata {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;
  std::optional<bool> is_system_process;
  // Whole Unix seconds.
  std::optional<std::int64_t> last_seen;
  bool pending_refresh = false;

  bool operator==(const AppMetadata&) const = default;
};

}  // namespace kestrella_daemon::state::shared
