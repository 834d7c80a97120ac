#pragma once
// What the daemon knows about the application behind a process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrella_core/json.hpp"

namespace kestrella_daemon::state::shared {

struct AppMetadata {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;
  std::optional<bool> is_system_process;
  // Whole Unix seconds.
  std::optional<std::int64_t> last_seen;
  bool pending_refresh = false;

  // Every member written only when it holds a value; pending_refresh only
  // when true.
  static constexpr std::string_view json_name = "AppMetadata";
  template <class S, class F>
  static void describe(S& s, F& f) {
    namespace json = kestrella_core::json;
    f("app_name", s.app_name, json::skip_if_none);
    f("bundle_id", s.bundle_id, json::skip_if_none);
    f("bundle_path", s.bundle_path, json::skip_if_none);
    f("is_system_process", s.is_system_process, json::skip_if_none);
    f("last_seen", s.last_seen, json::skip_if_none);
    f("pending_refresh", s.pending_refresh, json::skip_if_false);
  }

  bool operator==(const AppMetadata&) const = default;
};

}  // namespace kestrella_daemon::state::shared
