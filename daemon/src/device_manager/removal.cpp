#include "kestrella_daemon/device_manager/removal.hpp"

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_manager::removal {

namespace {
auto log() { return kestrella_logging::logger("kestrella_daemon::device_manager::removal"); }
}  // namespace

asio::awaitable<void> handle_device_removed(task::DeviceManagerContext& context, std::uint32_t device_id) {
  (void)context;
  log()->debug("Output device {} removed", device_id);
  co_return;
}

asio::awaitable<void> handle_device_removal(const state::shared::SharedState& state, const std::string& removed_uid,
                                            const std::string& removed_name, const device_switch::SwitchDeps& deps,
                                            std::string_view reason) {
  (void)state, (void)removed_uid, (void)removed_name, (void)deps, (void)reason;
  co_return;
}

bool is_builtin_device(std::string_view uid, std::string_view name) {
  return uid.find("BuiltIn") != std::string_view::npos || name.find("Built-in") != std::string_view::npos;
}

}  // namespace kestrella_daemon::device_manager::removal

namespace kestrella_daemon::device_manager::grace_period {

asio::awaitable<void> poll_grace_periods(task::DeviceManagerContext& context) {
  (void)context;
  co_return;
}

}  // namespace kestrella_daemon::device_manager::grace_period
