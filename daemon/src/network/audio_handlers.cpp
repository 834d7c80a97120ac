// The master volume and mute, sample-rate, native-rate and virtual-device
// commands.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_core/audio.hpp"
#include "kestrella_daemon/network/audio_handlers.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::audio_handlers {

using client_handler::caller_gave_up;
using client_handler::change_and_announce;
using client_handler::ClientReply;
using client_handler::CommandError;
using client_handler::may_stand;
using client_handler::not_applied;
using client_handler::request_save;
using client_handler::success_reply;
namespace json = kestrella_core::json;

namespace {

namespace shared = state::shared;
namespace control = coreaudio_utils::devices::control;
using device_handlers::AudioFormat;
using device_handlers::KESTRELLA_DEVICE_UID;
using notifications::ClientNotification;
using notifications::DriverNotification;

// Logs under the device_handlers name, so that is the one to filter by for these commands.
auto audio_handlers_log() { return kestrella_logging::logger("kestrella_daemon::network::device_handlers"); }

// Builds a reply with a single field, such as {"enabled": true}.
ClientReply reply_with(const char* key, json::Generic value) {
  json::Generic data = json::Generic::object();
  data[key] = std::move(value);
  return ClientReply{std::move(data)};
}

// Returns a copy and lets go of the config lock, so the slow device calls that follow do not hold
// it. Empty when no output device is configured. A handler works with this one answer throughout,
// even if the setting changes meanwhile.
asio::awaitable<std::optional<std::string>> output_device(const ServerContext& context) {
  auto config = co_await context.state.device_config->lock();
  co_return config->output_device;
}

// The rate the ring runs at, or the default format's rate while there is no ring, so callers get a
// number in either case.
std::uint32_t ring_sample_rate(const ServerContext& context) {
  const auto slot = context.state.ring_slot();
  if (!slot || !slot->ring) return AudioFormat{}.sample_rate;
  return slot->ring->get_sample_rate();
}

// Converting a double that is out of range to an integer is undefined, so the bounds are handled
// first: -1.0 gives 0, 5e9 gives 4294967295 and 44100.7 gives 44100. NaN needs its own test
// because it fails both comparisons and would reach the cast.
std::uint32_t clamp_rate(double rate) {
  if (std::isnan(rate) || rate <= 0.0) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rate);
}

// Makes one format current in three places: the driver, the ring and the clients. The result of
// the driver message is dropped, so the ring and the clients are updated even if it could not be
// delivered. Clients hear of the rate only, not of buffer size or channels.
void push_format(const ServerContext& context, const AudioFormat& format) {
  (void)notifications::notify_driver(context.notify.driver_tx,
                                     DriverNotification{DriverNotification::AudioFormatSync{format}});
  shared::ring_buffer::set_ring_sample_rate(context.state.ring_slot(), format.sample_rate);
  shared::ring_buffer::set_ring_channel_count(context.state.ring_slot(), format.channels);
  notifications::notify_clients(context.notify.client_tx, ClientNotification::SampleRateChanged{format.sample_rate});
}

// What a change did on the real output device so far, put back (newest
// first) when its caller was told it failed before it finished.
class PutBack {
 public:
  // Add a step only once its change has succeeded, and capture by value what it needs, since it
  // runs later, outside the block that added it.
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void run() {
    // After a volume change and then an unmute, the mute comes back first and the volume second.
    // The steps are not cleared, because callers ask empty() after run() to report whether
    // anything had been changed; a second run() would repeat them.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }
  bool empty() const { return steps_.empty(); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Makes the output again for a changed rate; a failure is only logged.
asio::awaitable<void> remake_output(const ServerContext& context, const char* reason, const char* when) {
  auto recreating = shared::recreate_audio_output(context.state, reason, context.notify.driver_tx);
  const auto created = co_await std::move(recreating);
  // Callers get no result and carry on either way: the stored rate and the pushed format stand
  // even when the output could not be made again.
  if (created) co_return;
  if (created.error().kind() == shared::AudioOutputError::Kind::Debounced) {
    audio_handlers_log()->warn("AudioOutput recreation debounced {}", when);
  } else {
    audio_handlers_log()->error("Failed to recreate AudioOutput {}: {}", when, created.error().message());
  }
}

// The rate settings before a change, and the format the plug-in ran at.
struct RateBefore {
  bool native = false;
  std::uint32_t sample_rate = 0;
  AudioFormat running;
};

// Call it before the first setting is changed, or put_back_rate would restore the new values
// instead of the old ones.
asio::awaitable<RateBefore> rate_before(const ServerContext& context, const std::optional<AudioFormat>& device) {
  RateBefore before;
  {
    auto config = co_await context.state.device_config->lock();
    before.native = config->native_sample_rate;
    before.sample_rate = config->sample_rate;
  }
  before.running = device.value_or(AudioFormat{});
  // Buffer size and channels come from the device, but the rate comes from the ring: with the
  // device at 44100 and the ring at 48000, 48000 is what has to be restored.
  before.running.sample_rate = ring_sample_rate(context);
  co_return before;
}

// Puts a rate change back as it was (the settings, the plug-in's format and,
// when the change made the output again, the output) once the server took
// it after its client was told it failed.
asio::awaitable<void> put_back_rate(const ServerContext& context, const RateBefore& before, bool output_device,
                                    bool remade) {
  {
    // Both settings go back under one hold of the lock, so no reader sees the old flag beside the
    // new rate.
    auto config = co_await context.state.device_config->lock();
    config->native_sample_rate = before.native;
    config->sample_rate = before.sample_rate;
  }
  notifications::notify_clients(context.notify.client_tx, ClientNotification::NativeSampleRateChanged{before.native});
  // The parameter hides the function of the same name in here; it says whether the change worked
  // on a configured device.
  if (!output_device) {
    shared::ring_buffer::set_ring_sample_rate(context.state.ring_slot(), before.running.sample_rate);
    notifications::notify_clients(context.notify.client_tx,
                                  ClientNotification::SampleRateChanged{before.running.sample_rate});
    co_return;
  }
  push_format(context, before.running);
  // Skipped when the change had found the output already in the wanted format and left it alone.
  if (remade) co_await remake_output(context, "rate_change_put_back", "putting a refused rate change back");
}

// The member pointer lets one function serve several flags; the value is copied out before the
// lock goes.
asio::awaitable<bool> read_flag(const ServerContext& context, bool shared::DeviceConfig::*flag) {
  auto config = co_await context.state.device_config->lock();
  co_return (*config).*flag;
}

}  // namespace

// Asks the Kestrella device, not the physical output, so the answer is the master setting even
// where a physical device refused it. Both reads must succeed; otherwise the client gets an error
// and no half-filled reply.
asio::awaitable<HandlerResult> get_master_volume(const Request::GetMasterVolume&, const ServerContext&) {
  const auto volume = control::get_device_volume_by_uid(KESTRELLA_DEVICE_UID);
  if (!volume) co_return std::unexpected(CommandError{fmt::format("Failed to get master volume: {}", volume.error())});
  const auto mute = control::get_device_mute_by_uid(KESTRELLA_DEVICE_UID);
  if (!mute) co_return std::unexpected(CommandError{fmt::format("Failed to get master mute: {}", mute.error())});
  json::Generic data = json::Generic::object();
  data["volume"] = static_cast<double>(*volume);
  data["mute"] = *mute;
  co_return ClientReply{std::move(data)};
}

// Changes the physical device first, then checks whether the change may stand, and only then tells
// the driver and the clients. That order means the physical device is the one thing that ever has
// to be put back. Errors from it are logged and do not fail the command, since the driver applies
// the master volume too.
asio::awaitable<HandlerResult> set_master_volume(const Request::SetMasterVolume& request,
                                                 const ServerContext& context) {
  // A request for 1.7 becomes 1.0 and one for -0.2 becomes 0.0; the clamped value is used from
  // here on, also in the message to clients.
  const float volume = std::clamp(request.volume, 0.0f, 1.0f);
  // Held until the handler ends and shared with set_master_mute. Otherwise two commands could
  // interleave, and putting one back would overwrite what the other had just set.
  const auto serial = co_await context.state.master_lock->lock();
  const std::string change = fmt::format("Master volume {:.2f}", volume);
  // Waiting for the lock may have taken long, so the caller is checked before anything is touched.
  if (caller_gave_up(context)) co_return not_applied(change);
  PutBack put_back;
  const auto uid = co_await output_device(context);
  if (uid) {
    // If this read fails the volume is still set, but no step to put it back can be added, as the
    // old value is unknown.
    const auto before = control::get_device_volume_by_uid(*uid);
    if (caller_gave_up(context)) co_return not_applied(change);
    if (auto set = control::set_device_volume_by_uid(*uid, volume); !set) {
      audio_handlers_log()->warn("Failed to set physical device volume: {}", set.error());
    } else {
      audio_handlers_log()->debug("Applied volume {:.2f} to physical device {}", volume, *uid);
      // Setting 0.5 on a device already at 0.5 adds no step, so a later refusal does not claim
      // that something was undone.
      if (before && *before != volume) {
        put_back.add([uid = *uid, was = *before] { (void)control::set_device_volume_by_uid(uid, was); });
      }
    }
  }
  bool unmute = false;
  // The Kestrella device's mute decides about unmuting, not that of the physical device.
  const auto muted = control::get_device_mute_by_uid(KESTRELLA_DEVICE_UID);
  if (!muted) {
    audio_handlers_log()->warn("Failed to query mute state for auto-unmute: {}", muted.error());
  } else if (*muted && volume > 0.0f && !caller_gave_up(context)) {
    // Raising the volume of a muted master to 0.3 unmutes it; setting it to 0.0 leaves the mute
    // on.
    unmute = true;
    if (uid) {
      const auto was_muted = control::get_device_mute_by_uid(*uid);
      // The read above may have been held up as well. The volume may have changed by now, so
      // giving up here has to run the steps, unlike the earlier exits.
      if (caller_gave_up(context)) {
        put_back.run();
        co_return not_applied(change, !put_back.empty());
      }
      if (auto set = control::set_device_mute_by_uid(*uid, false); !set) {
        audio_handlers_log()->warn("Failed to set physical device mute: {}", set.error());
      } else if (was_muted && *was_muted) {
        // Added only when the device is known to have been muted, so putting back never mutes one
        // that was audible or could not be read.
        put_back.add([uid = *uid] { (void)control::set_device_mute_by_uid(uid, true); });
      }
    }
  }
  // The last point at which the command can be refused. Beyond it the driver and the clients are
  // told, and none of that is undone.
  if (!may_stand(context)) {
    put_back.run();
    co_return not_applied(change, !put_back.empty());
  }
  (void)notifications::notify_driver(context.notify.driver_tx,
                                     DriverNotification{DriverNotification::VolumeSync{volume}});
  // Sent after the volume, so the driver is given the new level before it is told to unmute.
  if (unmute) {
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       DriverNotification{DriverNotification::MuteSync{false}});
    notifications::notify_clients(context.notify.client_tx, ClientNotification::MasterMuteChanged{false});
  }
  notifications::notify_clients(context.notify.client_tx, ClientNotification::MasterVolumeChanged{volume});
  co_return success_reply(true);
}

// Follows the same order as set_master_volume and takes the same lock: physical device, then the
// check, then driver and clients. Without an output device only the last two are told.
asio::awaitable<HandlerResult> set_master_mute(const Request::SetMasterMute& request, const ServerContext& context) {
  const auto serial = co_await context.state.master_lock->lock();
  const std::string change = fmt::format("Master mute {}", request.mute ? "on" : "off");
  if (caller_gave_up(context)) co_return not_applied(change);
  PutBack put_back;
  if (const auto uid = co_await output_device(context)) {
    // Read first: a server that has stopped answering holds this read, and
    // nothing has changed yet when its caller gives up.
    const auto before = control::get_device_mute_by_uid(*uid);
    if (caller_gave_up(context)) co_return not_applied(change);
    if (auto set = control::set_device_mute_by_uid(*uid, request.mute); !set) {
      audio_handlers_log()->warn("Failed to set physical device mute: {}", set.error());
    } else {
      audio_handlers_log()->debug("Applied mute {} to physical device {}", request.mute, *uid);
      // Muting a device that is already muted changes nothing, so there is nothing to put back.
      if (before && *before != request.mute) {
        put_back.add([uid = *uid, was = *before] { (void)control::set_device_mute_by_uid(uid, was); });
      }
    }
  }
  // Asked after the device call, which may have outlasted the caller's patience; the driver and
  // the clients have heard nothing yet.
  if (!may_stand(context)) {
    put_back.run();
    co_return not_applied(change, !put_back.empty());
  }
  (void)notifications::notify_driver(context.notify.driver_tx,
                                     DriverNotification{DriverNotification::MuteSync{request.mute}});
  notifications::notify_clients(context.notify.client_tx, ClientNotification::MasterMuteChanged{request.mute});
  co_return success_reply(true);
}

asio::awaitable<HandlerResult> set_allow_virtual(const Request::SetAllowVirtualDevices& request,
                                                 const ServerContext& context) {
  // The lambda borrows request, which is sound because the change is awaited before this handler
  // returns.
  auto changing = change_and_announce(
      context, *context.state.device_config,
      [&](shared::DeviceConfig& config) { config.allow_virtual_devices = request.enabled; },
      ClientNotification::AllowVirtualDevicesChanged{request.enabled});
  co_await std::move(changing);
  co_return success_reply(true);
}

// Works in stages: read the device, note the old state, store and announce the flag, push the
// format, make the output again if it differs, and ask last whether it may stand. Unlike with the
// master commands, clients hear of the change before that question, so a refusal has to announce
// the old values again.
asio::awaitable<HandlerResult> set_native_sample_rate(const Request::SetNativeSampleRate& request,
                                                      const ServerContext& context) {
  const bool enabled = request.enabled;
  const char* mode = enabled ? "enabled" : "disabled";
  const std::string change = fmt::format("Native sample rate {}", mode);
  const auto uid = co_await output_device(context);
  // The device read first: a server that has stopped answering holds these
  // reads, and nothing has changed yet when the client gives up.
  std::optional<AudioFormat> device;
  std::optional<double> device_rate;
  if (uid) {
    device = device_handlers::query_device_format(*uid);
    // Only switching native mode off needs the device's own rate; a failed read leaves device_rate
    // empty and the ring's rate is used instead.
    if (!enabled) {
      if (const auto rate = coreaudio_utils::devices::status::get_device_sample_rate(*uid)) device_rate = *rate;
    }
  }
  if (caller_gave_up(context)) co_return not_applied(change);
  // Must come before the flag is stored below, since it reads that same flag.
  const RateBefore before = co_await rate_before(context, device);
  {
    // Kept to its own scope so the lock is not held through the notification and the remaking of
    // the output.
    auto config = co_await context.state.device_config->lock();
    config->native_sample_rate = enabled;
  }
  notifications::notify_clients(context.notify.client_tx, ClientNotification::NativeSampleRateChanged{enabled});

  bool remade = false;
  if (!uid) {
    audio_handlers_log()->info("Native sample rate {}: no output device, sending defaults to driver", mode);
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       DriverNotification{DriverNotification::AudioFormatSync{AudioFormat{}}});
  } else {
    AudioFormat target = *device;
    // Switching on sends the device's format as queried. Switching off takes the rate read from
    // the device, 44100.0 giving 44100, or else the ring's present rate, which is read before
    // push_format overwrites it.
    if (!enabled) target.sample_rate = device_rate ? clamp_rate(*device_rate) : ring_sample_rate(context);
    audio_handlers_log()->info("Native sample rate {}: sending {} Hz / {} frames / {} ch to driver", mode,
                               target.sample_rate, target.buffer_size, target.channels);
    push_format(context, target);

    // Rate and channel count of the present output; stays empty when there is none, which leads to
    // making one.
    std::optional<std::pair<double, std::uint32_t>> running;
    {
      auto audio = co_await context.state.audio_output->lock();
      if (audio->output) running.emplace(audio->output->sample_rate(), 0);
    }
    {
      auto audio = co_await context.state.audio_output->lock();
      // If the output went away between the two locks, the count stays 0, which matches no target
      // that has channels, so the output is made again.
      if (running && audio->output) running->second = audio->output->channels();
    }
    // The output's rate is a double, so less than 1 Hz apart counts as equal: 44099.6 matches
    // 44100, 48000 does not. The channel count has to match too, or an output with the right rate
    // but the wrong layout would be kept.
    if (running && std::abs(running->first - static_cast<double>(target.sample_rate)) < 1.0 &&
        running->second == target.channels) {
      audio_handlers_log()->debug("AudioOutput already at {} Hz / {} ch, skipping recreation", target.sample_rate,
                                  target.channels);
    } else {
      // Set before the attempt, so even a failed one makes put_back_rate try again with the old
      // format.
      remade = true;
      co_await remake_output(context, "native_sample_rate_toggle", "after native mode toggle");
    }
  }
  // Asked after the slow work, since the caller may have given up while the output was being made.
  if (!may_stand(context)) {
    co_await put_back_rate(context, before, uid.has_value(), remade);
    co_return not_applied(change, true);
  }
  // Only a change that stands gets here, so a refused one does not ask for a save.
  co_await request_save(context);
  co_return success_reply(true);
}

// Stores a manual rate, which ends native mode, and runs the plug-in and the output at it. The old
// state is noted before the first store, and as in set_native_sample_rate a late refusal puts
// everything back.
asio::awaitable<HandlerResult> set_sample_rate(const Request::SetSampleRate& request, const ServerContext& context) {
  const std::uint32_t rate = request.sample_rate;
  // Only a rate the plug-in runs: it refuses any other (176400 among them),
  // so storing one would recreate the output at a rate nothing feeds.
  if (!kestrella_core::audio::sample_rate_from_f64(static_cast<double>(rate))) {
    audio_handlers_log()->warn("Invalid sample rate requested: {} Hz", rate);
    // An unsupported rate is answered with a false result, not an error, and no setting, ring or
    // output has been touched.
    co_return success_reply(false);
  }
  const std::string change = fmt::format("Sample rate {} Hz", rate);
  const auto uid = co_await output_device(context);
  // The device read first: a server that has stopped answering holds this
  // read, and nothing has changed yet when the client gives up.
  std::optional<AudioFormat> device;
  if (uid) device = device_handlers::query_device_format(*uid);
  if (caller_gave_up(context)) co_return not_applied(change);
  const RateBefore before = co_await rate_before(context, device);
  // A manual rate and native mode exclude each other. Clients are told about the flag only if it
  // was on.
  if (before.native) {
    audio_handlers_log()->info("Disabling native sample rate mode (user set manual sample rate)");
    {
      auto config = co_await context.state.device_config->lock();
      config->native_sample_rate = false;
    }
    notifications::notify_clients(context.notify.client_tx, ClientNotification::NativeSampleRateChanged{false});
  }
  {
    auto config = co_await context.state.device_config->lock();
    config->sample_rate = rate;
  }
  if (!uid) {
    audio_handlers_log()->info("No output device configured, storing sample rate {} Hz for later", rate);
    // get_sample_rate answers from the ring and not from the settings, so the ring needs the new
    // rate even without a device.
    shared::ring_buffer::set_ring_sample_rate(context.state.ring_slot(), rate);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SampleRateChanged{rate});
  } else {
    AudioFormat target = *device;
    // Only the rate is replaced: a device at 44100 Hz, 512 frames and 2 channels asked for 48000
    // gives 48000 Hz, 512 frames and 2 channels.
    target.sample_rate = rate;
    audio_handlers_log()->info("Setting manual sample rate: {} Hz / {} frames / {} ch", rate, target.buffer_size,
                               target.channels);
    push_format(context, target);
    // Done without comparing formats first, unlike the native toggle.
    co_await remake_output(context, "sample_rate_change", "after sample rate change");
  }
  if (!may_stand(context)) {
    // With a device the output was always remade above, so having one answers both questions.
    co_await put_back_rate(context, before, uid.has_value(), uid.has_value());
    co_return not_applied(change, true);
  }
  co_await request_save(context);
  co_return success_reply(true);
}

asio::awaitable<HandlerResult> get_allow_virtual(const Request::GetAllowVirtualDevices&, const ServerContext& context) {
  co_return reply_with("enabled", co_await read_flag(context, &shared::DeviceConfig::allow_virtual_devices));
}

// Reports the stored setting, whether or not an output is running.
asio::awaitable<HandlerResult> get_native_sample_rate(const Request::GetNativeSampleRate&,
                                                      const ServerContext& context) {
  co_return reply_with("enabled", co_await read_flag(context, &shared::DeviceConfig::native_sample_rate));
}

// Reports the rate in use by the ring, which in native mode can differ from the stored manual
// rate, or the default rate when there is no ring.
asio::awaitable<HandlerResult> get_sample_rate(const Request::GetSampleRate&, const ServerContext& context) {
  co_return reply_with("sample_rate", ring_sample_rate(context));
}

}  // namespace kestrella_daemon::network::audio_handlers
