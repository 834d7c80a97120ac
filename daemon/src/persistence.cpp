#include "kestrella_daemon/state/persistence.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrella_async/mutex.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/utils/fs.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::persistence {

namespace {

auto log() { return kestrella_logging::logger("kestrella_daemon::state::persistence"); }

// The debounced-save worker and shutdown may save at the same time; both use
// the same temporary file, so every save holds this lock.
kestrella_async::Mutex<>& save_lock() {
  static kestrella_async::Mutex<> lock;
  return lock;
}

nlohmann::ordered_json to_json(const shared::DeviceConfig& config) {
  nlohmann::ordered_json doc;
  doc["settings"] = nlohmann::ordered_json::object();
  doc["metadata"] = nlohmann::ordered_json::object();
  if (config.output_device) doc["output_device"] = *config.output_device;
  if (config.previous_output_device) doc["previous_output_device"] = *config.previous_output_device;
  doc["enabled"] = config.enabled;
  doc["auto_manage_output_device"] = config.auto_manage_output_device;
  doc["fresh_install_complete"] = config.fresh_install_complete;
  doc["sample_rate"] = config.sample_rate;
  return doc;
}

}  // namespace

std::filesystem::path state_file_path() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = (home != nullptr && *home != '\0') ? home : "/tmp";
  return base / "Library" / "Application Support" / "Kestrella" / "daemon_state.json";
}

asio::awaitable<shared::SharedState> load_state() {
  const auto path = state_file_path();
  // Named before the co_await: g++ 12 mishandles captured temporaries there.
  auto read_file = [path]() -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
  };
  auto text = co_await kestrella_async::spawn_blocking(std::move(read_file));
  if (!text || !*text) co_return shared::SharedState::create();
  auto state = shared::SharedState::from_snapshot_json(**text);
  if (!state) {
    log()->warn("Failed to deserialize state file ({}): {}", path.string(), state.error());
    co_return shared::SharedState::create();
  }
  log()->debug("Loaded state from {}", path.string());
  co_return std::move(*state);
}

asio::awaitable<std::expected<void, Error>> save_state(shared::SharedState state) {
  auto guard = co_await save_lock().lock();
  const auto path = state_file_path();
  if (auto dir = co_await utils::fs::ensure_parent_dir(path); !dir) {
    co_return std::unexpected(
        Error::msg(dir.error().message()).context(fmt::format("Failed to create {}", path.parent_path().string())));
  }
  std::string text;
  {
    auto config = co_await state.device_config->lock();
    text = to_json(*config).dump(2);
  }
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  auto write_file = [tmp, path, text]() -> std::optional<Error> {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) return Error::msg("write failed").context(fmt::format("Failed to write {}", tmp.string()));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) return Error::msg(ec.message()).context(fmt::format("Failed to rename {}", tmp.string()));
    return std::nullopt;
  };
  auto written = co_await kestrella_async::spawn_blocking(std::move(write_file));
  if (!written) co_return std::unexpected(Error::msg("background task failed"));
  if (*written) co_return std::unexpected(std::move(**written));
  log()->debug("State written to {}", path.string());
  co_return std::expected<void, Error>{};
}

}  // namespace kestrella_daemon::state::persistence
