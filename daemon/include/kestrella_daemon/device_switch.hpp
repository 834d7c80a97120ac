#pragma once
// Every change of the real output device: validated by the reason for the
// switch, applied with its side effects, verified, and with a fallback to
// another device when it fails (the checks before and after a switch are in
// device_switch/validation.hpp). Failures are values, never thrown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "coreaudio_utils/error.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace coreaudio_utils::volume_monitor {
class VolumeMonitor;
}
namespace coreaudio_utils::format_monitor {
class FormatMonitor;
}

namespace kestrella_daemon::device_switch {

enum class SwitchContext : std::uint8_t {
  UserSelected,
  PriorityChange,
  BluetoothAutoSwitch,
  FollowSystemDefault,
  DriverReconnection,
  SystemWake,
  FreshInstall,
  StartupSync,
  Rollback,
  Fallback,
  AudioOutputCreation,
  FallbackAttempt,
};

enum class ValidationLevel : std::uint8_t { Quick, Standard, Thorough };

struct SwitchPolicy {
  bool validate;
  bool recreate_audio_output;
  bool notify_driver;
  bool sync_volume;
  bool switch_monitors;
  bool request_save;
  bool record_known_device;
  bool operator==(const SwitchPolicy&) const = default;
};

std::string_view as_str(SwitchContext context) noexcept;
std::string_view debug_name(ValidationLevel level) noexcept;
ValidationLevel validation_level(SwitchContext context) noexcept;
SwitchPolicy context_policy(SwitchContext context) noexcept;
// Whether a failure in this context falls back to another device.
bool falls_back(SwitchContext context) noexcept;

struct SwitchDeps {
  std::optional<network::notifications::DriverNotificationSender> driver_tx;
  std::optional<network::notifications::ClientNotificationSender> client_tx;
  std::optional<state::debounce::SaveRequestSender> save_tx;
  std::shared_ptr<coreaudio_utils::volume_monitor::VolumeMonitor> volume_monitor;
  std::shared_ptr<coreaudio_utils::format_monitor::FormatMonitor> format_monitor;
};

// A precondition of a switch: the configured output device is still
// `expected` (none: no device configured). A caller that chose its target
// from an older reading gives way to a device chosen meanwhile instead of
// overwriting it.
struct OnlyIfCurrent {
  std::optional<std::string> expected;
};

namespace outcome {
struct Switched {
  std::string device_uid;
  std::optional<std::string> previous_device_uid;
  bool operator==(const Switched&) const = default;
};
struct AlreadyCurrent {
  std::string device_uid;
  bool operator==(const AlreadyCurrent&) const = default;
};
struct RecoveredToFallback {
  std::string requested_device;
  std::string actual_device;
  std::string failure_reason;
  bool operator==(const RecoveredToFallback&) const = default;
};
struct ValidationFailed {
  std::string device_uid;
  std::string error;
  bool operator==(const ValidationFailed&) const = default;
};
struct AudioOutputFailed {
  std::string device_uid;
  std::string error;
  bool operator==(const AudioOutputFailed&) const = default;
};
struct Failed {
  std::string device_uid;
  std::string error;
  std::vector<std::string> attempted_fallbacks;
  bool operator==(const Failed&) const = default;
};
}  // namespace outcome

struct DeviceSwitchOutcome {
  using Variant = std::variant<outcome::Switched, outcome::AlreadyCurrent, outcome::RecoveredToFallback,
                               outcome::ValidationFailed, outcome::AudioOutputFailed, outcome::Failed>;
  Variant value;

  // Switched, AlreadyCurrent and RecoveredToFallback.
  [[nodiscard]] bool is_success() const noexcept { return value.index() <= 2; }
  // Switched { device_uid: "spk", previous_device_uid: None }
  [[nodiscard]] std::string debug_name() const;
  bool operator==(const DeviceSwitchOutcome&) const = default;
};

// With `only_if`, a configured device other than the expected one leaves the
// configuration alone and yields Failed.
asio::awaitable<DeviceSwitchOutcome> switch_output_device(state::shared::SharedState state, std::string device_uid,
                                                          SwitchContext context, SwitchDeps deps,
                                                          std::optional<OnlyIfCurrent> only_if = std::nullopt);

asio::awaitable<DeviceSwitchOutcome> apply_device_switch(state::shared::SharedState state, std::string device_uid,
                                                         SwitchContext context, SwitchDeps deps,
                                                         std::optional<OnlyIfCurrent> only_if = std::nullopt);

asio::awaitable<DeviceSwitchOutcome> switch_with_fallback(state::shared::SharedState state, std::string failed_uid,
                                                          std::string reason, SwitchDeps deps);

}  // namespace kestrella_daemon::device_switch
