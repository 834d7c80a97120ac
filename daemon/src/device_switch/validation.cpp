// Validation of a target device, the already-current check and the
// post-switch verification.

#include <unistd.h>

#include <fmt/format.h>

#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/device_switch/validation.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_switch {

namespace {

auto validation_log() { return kestrella_logging::logger("kestrella_daemon::device_switch::validation"); }

using coreaudio_utils::error::DeviceError;
namespace status = coreaudio_utils::devices::status;

// Thirty checks with a 100 ms pause after each make up the 3 seconds named in the last error text
// of validate_device; change them together.
constexpr int BLUETOOTH_READY_CHECKS = 30;
constexpr auto BLUETOOTH_READY_PAUSE = std::chrono::milliseconds(100);

// A UID that resolves to no device id counts as not Bluetooth, so the caller gets false rather
// than an error.
bool validated_bluetooth_of(const std::string& uid) {
  const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(uid);
  return id && status::is_bluetooth_by_id(*id);
}

}  // namespace

// The bool tells whether the device is Bluetooth; an unfit device comes back as the error. Quick
// stops after the alive check, Standard also requires readiness for output, and a level beyond
// these can reach the polling loop. uid is taken by value so that it lives in the coroutine across
// the sleeps.
asio::awaitable<std::expected<bool, DeviceError>> validate_device(std::string uid, ValidationLevel level) {
  if (!status::is_device_alive(uid)) co_return std::unexpected(DeviceError::not_found(uid));
  if (level == ValidationLevel::Quick) co_return validated_bluetooth_of(uid);
  if (!status::is_device_ready_for_output(uid)) {
    co_return std::unexpected(DeviceError::not_ready(fmt::format("{} has no output streams", uid)));
  }
  const bool bluetooth = validated_bluetooth_of(uid);
  if (!bluetooth || level == ValidationLevel::Standard) co_return bluetooth;
  for (int check = 0; check < BLUETOOTH_READY_CHECKS; ++check) {
    if (status::is_device_ready_for_output(uid)) {
      validation_log()->debug("Bluetooth device {} ready after {}ms", uid, check * 100);
      co_return true;
    }
    co_await kestrella_async::sleep(BLUETOOTH_READY_PAUSE);
  }
  co_return std::unexpected(DeviceError::not_ready(fmt::format("Bluetooth device {} not ready after 3 seconds", uid)));
}

// nullopt tells the caller to go on with the switch, an outcome that it is not needed. An unset
// output_device matches no UID. The caller must keep state and the text behind context_name alive
// until the coroutine ends, since it can suspend at the lock.
asio::awaitable<std::optional<DeviceSwitchOutcome>> check_already_current(const state::shared::SharedState& state,
                                                                          std::string device_uid,
                                                                          std::string_view context_name) {
  bool current = false;
  {
    auto config = co_await state.device_config->lock();
    current = config->output_device && *config->output_device == device_uid;
  }
  if (!current) co_return std::nullopt;
  validation_log()->debug("Device switch skipped: {} is already current (context: {})", device_uid, context_name);
  co_return DeviceSwitchOutcome{outcome::AlreadyCurrent{std::move(device_uid)}};
}

asio::awaitable<bool> verify_switch(const state::shared::SharedState& state, std::string device_uid) {
  {
    auto record = co_await state.audio_output->lock();
    if (!record->output) {
      validation_log()->debug("Post-switch verification: no AudioOutput (audio not active), passing");
      co_return true;
    }
  }
  bool output_valid = true;
  {
    // The lock was released after the first look, so the output can be gone by now; output_valid
    // then stays true and the checks below decide.
    auto record = co_await state.audio_output->lock();
    if (record->output) output_valid = record->output->is_device_valid();
  }
  if (!output_valid) {
    validation_log()->debug("Post-switch verification: AudioOutput device invalid");
    co_return false;
  }
  if (!status::is_device_alive(device_uid)) {
    validation_log()->debug("Post-switch verification: device {} no longer alive", device_uid);
    co_return false;
  }
  const auto slot = state.ring_slot();
  // A ring made by another process, such as an earlier run of the daemon, fails here even though
  // the slot holds it.
  if (!slot || !slot->ring || slot->ring->get_creator_pid() != static_cast<std::uint32_t>(::getpid())) {
    validation_log()->debug("Post-switch verification: ring buffer not attached");
    co_return false;
  }
  co_return true;
}

}  // namespace kestrella_daemon::device_switch
