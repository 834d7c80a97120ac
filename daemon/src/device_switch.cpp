// The switch of the real output device and its fallback chain.

#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "coreaudio_utils/format_monitor.hpp"
#include "coreaudio_utils/volume_monitor.hpp"
#include "kestrella_core/json/value.hpp"
#include "kestrella_daemon/device_manager/volume_sync.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/device_switch/validation.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/untrusted.hpp"

namespace kestrella_daemon::device_switch {

namespace {

auto device_switch_log() { return kestrella_logging::logger("kestrella_daemon::device_switch"); }

namespace status = coreaudio_utils::devices::status;
namespace properties = coreaudio_utils::devices::properties;

// Sizes the three tables below, which are indexed by the numeric value of SwitchContext. A new
// context needs a row in each of them at the same position; a row left out at the end would be
// filled with zero values without a compile error.
constexpr std::size_t CONTEXT_COUNT = 12;

// These texts go beyond the logs: apply_device_switch also passes them to create_audio_output and
// to clients as the reason of a device change, so rewording one changes what clients receive.
constexpr std::array<std::string_view, CONTEXT_COUNT> NAMES{"user_selected",
                                                            "priority_change",
                                                            "bluetooth_auto_switch",
                                                            "follow_system_default",
                                                            "driver_reconnection",
                                                            "system_wake",
                                                            "fresh_install",
                                                            "startup_sync",
                                                            "rollback",
                                                            "fallback",
                                                            "audio_output_creation",
                                                            "fallback_attempt"};

// Matched to NAMES by position alone: the third entry, Thorough, belongs to bluetooth_auto_switch
// and the fourth, Standard, to follow_system_default. In switch_output_device a level has an
// effect just when the policy of the same context asks for validation, so the Quick of rollback
// goes unused there.
constexpr std::array<ValidationLevel, CONTEXT_COUNT> LEVELS{
    ValidationLevel::Thorough, ValidationLevel::Thorough, ValidationLevel::Thorough, ValidationLevel::Standard,
    ValidationLevel::Standard, ValidationLevel::Standard, ValidationLevel::Quick,    ValidationLevel::Quick,
    ValidationLevel::Quick,    ValidationLevel::Standard, ValidationLevel::Quick,    ValidationLevel::Standard};

//                                     validate recreate notify sync  monitors save  record
constexpr std::array<SwitchPolicy, CONTEXT_COUNT> POLICIES{{
    {true, true, true, true, true, true, true},         // user_selected
    {true, true, true, true, true, true, true},         // priority_change
    {true, true, true, true, true, true, true},         // bluetooth_auto_switch
    {true, true, true, true, true, true, true},         // follow_system_default
    {true, false, true, true, false, true, true},       // driver_reconnection
    {true, false, true, true, true, true, true},        // system_wake
    {true, true, false, true, true, true, true},        // fresh_install
    {true, true, false, true, true, true, true},        // startup_sync
    {false, false, false, false, false, false, false},  // rollback
    {true, true, true, true, true, true, true},         // fallback
    {false, false, false, false, false, true, true},    // audio_output_creation
    {true, true, true, true, true, true, true},         // fallback_attempt
}};

// Strings in outcome texts are written as the shared core's debug form.
std::string debug_quoted(std::string_view text) { return kestrella_core::json::debug_string(text); }

// Unlike a bare string, an absent value stays distinguishable in the text: None against Some("")
// for an empty UID.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}

// Two entries a and b give ["a", "b"], and an empty list gives [].
std::string list_debug(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(values[i]);
  }
  return out + "]";
}

// A UID that resolves to no device counts as not Bluetooth, so callers need no separate check for
// a vanished device.
bool bluetooth_of(const std::string& uid) {
  const auto id = properties::get_device_id_by_uid(uid);
  return id && status::is_bluetooth_by_id(*id);
}

}  // namespace

// The index is not range checked, so the context must be one of the declared enumerators.
std::string_view as_str(SwitchContext context) noexcept { return NAMES[static_cast<std::size_t>(context)]; }

std::string_view debug_name(ValidationLevel level) noexcept {
  switch (level) {
    case ValidationLevel::Quick:
      return "Quick";
    case ValidationLevel::Standard:
      return "Standard";
    case ValidationLevel::Thorough:
      return "Thorough";
  }
  // Reached just for a value outside the enumerators; leaving default out of the switch lets the
  // compiler warn when a new level is not handled.
  return "Quick";
}

ValidationLevel validation_level(SwitchContext context) noexcept { return LEVELS[static_cast<std::size_t>(context)]; }

// The flags steer the steps of a switch. For system_wake, for example, the device is validated but
// the audio output is not recreated, and switch_output_device therefore also skips the
// verification afterwards.
SwitchPolicy context_policy(SwitchContext context) noexcept { return POLICIES[static_cast<std::size_t>(context)]; }

// Tells whether switch_output_device may look for another device when the requested one fails. For
// the remaining contexts the failure goes straight back to the caller, and a context added later
// lands there too unless it is listed here.
bool falls_back(SwitchContext context) noexcept {
  switch (context) {
    case SwitchContext::UserSelected:
    case SwitchContext::PriorityChange:
    case SwitchContext::BluetoothAutoSwitch:
    case SwitchContext::FollowSystemDefault:
    case SwitchContext::SystemWake:
    case SwitchContext::Fallback:
      return true;
    default:
      return false;
  }
}

// Renders the outcome with its fields by visiting the variant. The last branch serves Failed
// without naming it, so a new alternative would end up there and fail to compile unless it has the
// same three fields.
std::string DeviceSwitchOutcome::debug_name() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, outcome::Switched>) {
          return fmt::format("Switched {{ device_uid: {}, previous_device_uid: {} }}", debug_quoted(v.device_uid),
                             optional_debug(v.previous_device_uid));
        } else if constexpr (std::is_same_v<T, outcome::AlreadyCurrent>) {
          return fmt::format("AlreadyCurrent {{ device_uid: {} }}", debug_quoted(v.device_uid));
        } else if constexpr (std::is_same_v<T, outcome::RecoveredToFallback>) {
          return fmt::format("RecoveredToFallback {{ requested_device: {}, actual_device: {}, failure_reason: {} }}",
                             debug_quoted(v.requested_device), debug_quoted(v.actual_device),
                             debug_quoted(v.failure_reason));
        } else if constexpr (std::is_same_v<T, outcome::ValidationFailed>) {
          return fmt::format("ValidationFailed {{ device_uid: {}, error: {} }}", debug_quoted(v.device_uid),
                             debug_quoted(v.error));
        } else if constexpr (std::is_same_v<T, outcome::AudioOutputFailed>) {
          return fmt::format("AudioOutputFailed {{ device_uid: {}, error: {} }}", debug_quoted(v.device_uid),
                             debug_quoted(v.error));
        } else {
          return fmt::format("Failed {{ device_uid: {}, error: {}, attempted_fallbacks: {} }}",
                             debug_quoted(v.device_uid), debug_quoted(v.error), list_debug(v.attempted_fallbacks));
        }
      },
      value);
}

// Runs the whole switch: return early if nothing is to be done, validate, apply, then verify. Up
// to three points can lead into switch_with_fallback: a failed validation, a failed audio output
// and a failed verification, each of them just for contexts where falls_back is true. The
// arguments are owned by the coroutine, so they stay valid across its suspensions.
asio::awaitable<DeviceSwitchOutcome> switch_output_device(state::shared::SharedState state, std::string device_uid,
                                                          SwitchContext context, SwitchDeps deps,
                                                          std::optional<OnlyIfCurrent> only_if) {
  const SwitchPolicy policy = context_policy(context);
  const ValidationLevel level = validation_level(context);
  const std::string_view name = as_str(context);

  // An engaged result is a finished outcome and ends the switch before validation or
  // notifications.
  if (auto current = co_await check_already_current(state, device_uid, name)) co_return std::move(*current);

  if (policy.validate) {
    device_switch_log()->debug("Validating device {} at level {} (context: {})",
                               kestrella_logging::untrusted(device_uid), debug_name(level), name);
    auto valid = co_await validate_device(device_uid, level);
    if (!valid) {
      const std::string message = valid.error().message();
      device_switch_log()->warn("Device validation failed for {}: {} (context: {})",
                                kestrella_logging::untrusted(device_uid), kestrella_logging::untrusted(message), name);
      if (falls_back(context)) {
        // Nothing has been applied at this point: the config still names the earlier output, and
        // the first fallback candidate starts from there.
        co_return co_await switch_with_fallback(std::move(state), std::move(device_uid), message, std::move(deps));
      }
      co_return DeviceSwitchOutcome{outcome::ValidationFailed{std::move(device_uid), message}};
    }
  }

  // device_uid and deps are copied here, not moved, because the fallback and the verification
  // below still need them.
  DeviceSwitchOutcome applied = co_await apply_device_switch(state, device_uid, context, deps, std::move(only_if));

  // Of the outcomes of the apply step, just AudioOutputFailed starts a fallback. A Failed result
  // from the only_if check goes back as it is, so a request overtaken by another switch does not
  // push a further device on the user.
  if (auto* failed = std::get_if<outcome::AudioOutputFailed>(&applied.value); failed && falls_back(context)) {
    device_switch_log()->warn("AudioOutput creation failed for {}, attempting fallback: {}", device_uid, failed->error);
    std::string reason = failed->error;
    co_return co_await switch_with_fallback(std::move(state), std::move(device_uid), std::move(reason),
                                            std::move(deps));
  }
  // Verification makes sense just after a real switch that built a new audio output, so
  // AlreadyCurrent skips it. fresh_install recreates the output but does not fall back, and so is
  // not verified either.
  if (std::holds_alternative<outcome::Switched>(applied.value) && policy.recreate_audio_output && falls_back(context)) {
    if (!co_await verify_switch(state, device_uid)) {
      device_switch_log()->warn("Post-switch verification failed for {}, attempting fallback", device_uid);
      co_return co_await switch_with_fallback(std::move(state), std::move(device_uid),
                                              "post-switch verification failed", std::move(deps));
    }
  }
  co_return applied;
}

// Carries out the switch without validating or falling back; both are left to the callers. The
// order matters: the config is written first, the audio output is built next, and the driver and
// clients hear of the new device after that succeeded. Failures in the later steps, such as moving
// a monitor, are logged or ignored and do not undo the switch.
asio::awaitable<DeviceSwitchOutcome> apply_device_switch(state::shared::SharedState state, std::string device_uid,
                                                         SwitchContext context, SwitchDeps deps,
                                                         std::optional<OnlyIfCurrent> only_if) {
  const SwitchPolicy policy = context_policy(context);
  const std::string_view name = as_str(context);

  // Repeated here because the state may have changed while validation was suspended, and because
  // switch_with_fallback calls this function directly, without the check in switch_output_device.
  if (auto current = co_await check_already_current(state, device_uid, name)) co_return std::move(*current);

  std::optional<std::string> previous;
  bool changed_meanwhile = false;
  {
    // Read and written in one hold, so that the precondition still holds
    // when the write lands.
    auto config = co_await state.device_config->lock();
    previous = config->output_device;
    // Without only_if the write is unconditional. With expected A and a request for B, a config
    // still at A is changed to B and previous becomes A; a config already at C is left alone and
    // the switch ends as Failed.
    changed_meanwhile = only_if && previous != only_if->expected;
    if (!changed_meanwhile) config->output_device = device_uid;
  }
  if (changed_meanwhile) {
    device_switch_log()->info("Not switching to {}: output device changed from {} to {} meanwhile (context: {})",
                              device_uid, optional_debug(only_if->expected), optional_debug(previous), name);
    // The list of attempted fallbacks is empty because none was tried, and the config has not been
    // touched.
    co_return DeviceSwitchOutcome{outcome::Failed{std::move(device_uid), "output device changed meanwhile", {}}};
  }

  if (policy.record_known_device) {
    // If the name cannot be read, the UID stands in for it, so the device is recorded under some
    // label in either case.
    auto device_name = properties::get_device_name_by_uid(device_uid);
    co_await state::shared::record_known_device(state, device_uid, device_name ? *device_name : device_uid,
                                                bluetooth_of(device_uid));
  }

  if (policy.recreate_audio_output) {
    // The call receives the shared state but no UID, which is why output_device has to be written
    // beforehand.
    auto created = co_await state::shared::create_audio_output(state, std::string(name), deps.driver_tx, true, true);
    if (!created) {
      const std::string message = created.error().message();
      device_switch_log()->error("Device switch audio failed: {} - {} (context: {})", device_uid, message, name);
      // The config already names the device that failed, so the previous output, if there was one,
      // is put back before the failure is reported. A fallback attempt that follows then starts
      // from that device again.
      if (previous) {
        auto config = co_await state.device_config->lock();
        config->output_device = previous;
      }
      co_return DeviceSwitchOutcome{outcome::AudioOutputFailed{std::move(device_uid), message}};
    }
  }

  if (policy.notify_driver && deps.driver_tx) {
    using kestrella_driver_protocol::DriverNotification;
    (void)network::notifications::notify_driver(
        *deps.driver_tx, DriverNotification{DriverNotification::OutputDeviceChanged{device_uid}});
    // The helper decides from the shared time of the last request whether another one is due, so a
    // switch does not necessarily send one. The request carries this process's id.
    if (state::shared::ring_buffer::should_request_reattach(*state.last_reattach_request_ms)) {
      (void)network::notifications::notify_driver(
          *deps.driver_tx,
          DriverNotification{DriverNotification::RequestReattachRingBuffer{static_cast<std::uint32_t>(::getpid())}});
    }
  }

  if (policy.sync_volume) {
    // Comes after the output has been built and the driver told of the device, so the volume and
    // mute sent from here refer to the new one.
    co_await device_manager::volume_sync::sync_volume_from_device(device_uid, state, deps);
  }

  // No policy flag guards this step: even a context whose flags are all false tells the clients,
  // as long as a sender is present.
  if (deps.client_tx) {
    using network::notifications::ClientNotification;
    network::notifications::notify_clients(
        *deps.client_tx, ClientNotification::OutputDeviceChanged{device_uid, previous, std::string(name)});
    // If the rates cannot be read, clients get an empty list, which replaces the previous device's
    // rates instead of leaving them on display.
    auto rates = status::get_device_available_sample_rates(device_uid);
    network::notifications::notify_clients(
        *deps.client_tx,
        ClientNotification::SupportedSampleRatesChanged{rates ? std::move(*rates) : std::vector<std::uint32_t>{}});
  }

  // The new UID is so far just in the in-memory config; this asks for it to be saved.
  if (policy.request_save && deps.save_tx) {
    (void)co_await deps.save_tx->send(state::debounce::SaveRequest{});
  }

  if (policy.switch_monitors) {
    // If the UID no longer resolves to an id, both monitors stay on the device they had.
    const auto id = properties::get_device_id_by_uid(device_uid);
    if (deps.volume_monitor && id) {
      // A monitor that cannot be moved is logged and no more, since audio already runs on the new
      // device; the outcome remains Switched.
      if (auto moved = deps.volume_monitor->switch_device(*id, bluetooth_of(device_uid)); !moved) {
        device_switch_log()->warn("Failed to switch VolumeMonitor to new device: {}", moved.error());
      }
    }
    if (deps.format_monitor && id) {
      if (auto moved = deps.format_monitor->switch_device(*id); !moved) {
        device_switch_log()->warn("Failed to switch FormatMonitor to new device: {}", moved.error());
      }
    }
  }

  device_switch_log()->info("Switched output device to {} (context: {}, previous: {})", device_uid, name,
                            optional_debug(previous));
  co_return DeviceSwitchOutcome{outcome::Switched{std::move(device_uid), std::move(previous)}};
}

// Tries the known devices first, then whatever a fresh enumeration finds, and stops at the first
// that works. With A failed, B known and A, B and C enumerated, it tries B, then C; A and B are
// not tried again in the second round. The result is RecoveredToFallback, or Failed with the list
// of attempts.
asio::awaitable<DeviceSwitchOutcome> switch_with_fallback(state::shared::SharedState state, std::string failed_uid,
                                                          std::string reason, SwitchDeps deps) {
  // Starting with the failed device makes try_candidate skip it if it turns up in either list.
  std::vector<std::string> attempted{failed_uid};
  device_switch_log()->info("Device switch failed for {}: {}. Attempting fallback...", failed_uid, reason);

  struct Candidate {
    std::string uid;
    std::string name;
  };
  // The lambda is a coroutine that captures locals by reference, so each call must be awaited
  // while this function's frame is alive, as both loops do at once. The candidate is passed by
  // value and lives in the lambda's own frame.
  auto try_candidate = [&](Candidate candidate) -> asio::awaitable<std::optional<DeviceSwitchOutcome>> {
    if (std::find(attempted.begin(), attempted.end(), candidate.uid) != attempted.end()) co_return std::nullopt;
    // Recorded before the attempt, so a candidate that fails is not retried from the enumeration
    // and appears in the final list.
    attempted.push_back(candidate.uid);
    device_switch_log()->debug("Trying fallback device: {} ({})", candidate.uid, candidate.name);
    // Calling apply_device_switch instead of switch_output_device keeps a failing candidate from
    // starting a fallback chain of its own.
    auto result = co_await apply_device_switch(state, candidate.uid, SwitchContext::FallbackAttempt, deps);
    // AlreadyCurrent counts as a recovery as well: if validation of a new device failed while the
    // old output was still in use, coming upon the old one settles the matter without a switch.
    if (std::holds_alternative<outcome::Switched>(result.value) ||
        std::holds_alternative<outcome::AlreadyCurrent>(result.value)) {
      device_switch_log()->info("Recovered to fallback device: {} (from failed {})", candidate.uid, failed_uid);
      co_return DeviceSwitchOutcome{outcome::RecoveredToFallback{failed_uid, candidate.uid, reason}};
    }
    co_return std::nullopt;
  };

  // Candidates are tried in the order this call returns them, so a preferred device wins over
  // those found by enumeration.
  auto known = co_await state::shared::known_devices_by_priority(state, failed_uid);
  for (auto& device : known) {
    auto attempt = try_candidate(Candidate{device.device_uid, device.device_name});
    if (auto done = co_await std::move(attempt)) co_return std::move(*done);
  }

  device_switch_log()->debug("Known devices exhausted, trying fresh enumeration");
  const std::vector<std::string> exclude{std::string(network::device_handlers::KESTRELLA_DEVICE_UID)};
  auto devices = coreaudio_utils::devices::enumeration::get_physical_output_devices(exclude);
  // A failed enumeration is treated like an empty one and leads straight to the Failed outcome
  // below.
  if (devices) {
    for (auto& device : *devices) {
      auto attempt = try_candidate(Candidate{device.uid, device.name});
      if (auto done = co_await std::move(attempt)) co_return std::move(*done);
    }
  }

  device_switch_log()->error("All fallback attempts failed for {}. Attempted: {}", failed_uid, list_debug(attempted));
  // Reports the reason of the original failure, not that of the last candidate. The attempted list
  // begins with the failed device itself, so it is never empty here.
  co_return DeviceSwitchOutcome{outcome::Failed{std::move(failed_uid), std::move(reason), std::move(attempted)}};
}

}  // namespace kestrella_daemon::device_switch
