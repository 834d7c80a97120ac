// Saving, reloading and resetting the whole state, the diagnostics dump and
// the injected power events.

#include <chrono>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "kestrella_async/time.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/maintenance_handlers.hpp"
#include "kestrella_daemon/state/persistence.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::maintenance_handlers {

using client_handler::change_and_announce;
using client_handler::ClientReply;
using client_handler::CommandError;
using client_handler::request_save;
using client_handler::success_reply;
namespace json = kestrella_core::json;

namespace {

namespace shared = state::shared;
using notifications::ClientNotification;

auto maintenance_handlers_log() { return kestrella_logging::logger("kestrella_daemon::network::client_handler"); }

constexpr std::chrono::seconds RELOAD_DEADLINE{8};

ClientReply reply_with(const char* key, json::Generic value) {
  json::Generic data = json::Generic::object();
  data[key] = std::move(value);
  return ClientReply{std::move(data)};
}

void announce_reset(const ServerContext& context) {
  (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_all_settings_reset());
  notifications::notify_clients(context.notify.client_tx, ClientNotification::AllSettingsReset{});
}

ClientReply inject(const ServerContext& context, power_manager::PowerEvent event) {
  bool success = false;
  if (context.notify.power_tx) success = context.notify.power_tx->send(event).has_value();
  return success_reply(success);
}

}  // namespace

asio::awaitable<HandlerResult> save(const Request::Save&, const ServerContext& context) {
  auto saving = state::persistence::save_state(context.state);
  const auto saved = co_await std::move(saving);
  if (!saved) maintenance_handlers_log()->warn("Failed to save state");
  co_return reply_with("saved", saved.has_value());
}

asio::awaitable<HandlerResult> reload(const Request::Reload&, const ServerContext& context) {
  auto reloading = reload_state(context, RELOAD_DEADLINE);
  if (auto reloaded = co_await std::move(reloading); !reloaded) {
    maintenance_handlers_log()->error("Reload failed, live settings kept: {}", reloaded.error());
    co_return reply_with("reloaded", false);
  }
  announce_reset(context);
  co_return reply_with("reloaded", true);
}

asio::awaitable<HandlerResult> reset(const Request::Reset&, const ServerContext& context) {
  {
    auto apps = co_await context.state.apps->lock();
    apps->settings.clear();
    apps->metadata.clear();
  }
  co_await shared::reset_audio_state(context.state);
  {
    auto config = co_await context.state.device_config->lock();
    *config = shared::DeviceConfig{};
  }
  announce_reset(context);
  auto removing = state::persistence::remove_state_file();
  const auto removed = co_await std::move(removing);
  if (!removed) maintenance_handlers_log()->warn("Failed to reset persisted state: {}", removed.error().report());
  // A file that is still there would bring the old settings back at the
  // next start, so the reset is not reported as done.
  co_return reply_with("reset", removed.has_value());
}

asio::awaitable<HandlerResult> diagnostics_dump(const Request::Diagnostics&, const ServerContext& context) {
  auto collecting = diagnostics::collect_diagnostics(context.state, context.notify.driver_tx);
  const auto dump = co_await std::move(collecting);
  co_return reply_with("dump", json::to_generic(dump.to_value()));
}

asio::awaitable<HandlerResult> inject_sleep(const Request::InjectSleep&, const ServerContext& context) {
  co_return inject(context, power_manager::PowerEvent::WillSleep);
}

asio::awaitable<HandlerResult> inject_wake(const Request::InjectWake&, const ServerContext& context) {
  co_return inject(context, power_manager::PowerEvent::DidWake);
}

namespace {

namespace shared = state::shared;

// The file's content and the two live locks, ready for the swap.
struct PreparedReload {
  std::unordered_map<std::uint32_t, kestrella_core::AppSettings> settings;
  std::unordered_map<std::uint32_t, shared::AppMetadata> metadata;
  shared::DeviceConfig config;
  kestrella_async::Mutex<shared::AppRegistry>::Guard apps;
  kestrella_async::Mutex<shared::DeviceConfig>::Guard live_config;
};

// The swap, or why there is nothing to swap in.
using Preparation = std::variant<PreparedReload, std::string>;

asio::awaitable<Preparation> prepare_reload(shared::SharedState live) {
  // The file is read and decoded into a state of its own, touching nothing
  // live. A missing or broken file leaves the live settings as they are:
  // defaults in their place would be saved over the user's settings.
  auto file = co_await state::persistence::read_state_file();
  using Status = state::persistence::LoadedFile::Status;
  // Only a file that decodes whole replaces the live settings: a repaired
  // one or the last good copy would put defaults in place of what the
  // user has now.
  if (file.status != Status::Loaded) {
    if (!file.set_aside) co_return Preparation{std::string("no state file")};
    co_return Preparation{fmt::format("state file {}, kept as {}",
                                      file.status == Status::Repaired ? "damaged" : "unreadable",
                                      file.set_aside->string())};
  }
  shared::SharedState loaded = std::move(file.state);
  std::unordered_map<std::uint32_t, kestrella_core::AppSettings> settings;
  std::unordered_map<std::uint32_t, shared::AppMetadata> metadata;
  {
    auto apps = co_await loaded.apps->lock();
    settings = apps->settings;
    metadata = apps->metadata;
  }
  shared::DeviceConfig config;
  {
    auto loaded_config = co_await loaded.device_config->lock();
    config = *loaded_config;
  }
  auto apps = co_await live.apps->lock();
  auto live_config = co_await live.device_config->lock();
  co_return Preparation{PreparedReload{std::move(settings), std::move(metadata), std::move(config), std::move(apps),
                                       std::move(live_config)}};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> reload_state(const ServerContext& context,
                                                               std::chrono::milliseconds deadline) {
  auto preparing = kestrella_async::timeout(deadline, prepare_reload(context.state));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(fmt::format("timed out after {} ms", deadline.count()));
  if (auto* refused = std::get_if<std::string>(&*prepared)) co_return std::unexpected(std::move(*refused));
  {
    PreparedReload ready = std::get<PreparedReload>(std::move(*prepared));
    ready.apps->settings = std::move(ready.settings);
    ready.apps->metadata = std::move(ready.metadata);
    ready.apps->activity.clear();
    ready.apps->currently_playing.clear();
    ready.apps->pending_auto_add.clear();
    *ready.live_config = std::move(ready.config);
  }
  co_await shared::reset_audio_state(context.state);
  co_return std::expected<void, std::string>{};
}

}  // namespace kestrella_daemon::network::maintenance_handlers
