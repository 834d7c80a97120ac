/*
 * Tells the audio server that properties of the virtual device, its controls or its output stream
 * have changed. An announcement carries only an object id and a property address, no value, so the
 * new state should be in place before one of these functions is called. Everything goes through
 * announce(), which reaches the host's callback; the audio_format group gets there by way of
 * notify_property_changed(), which looks up the host itself. Without a host nothing is sent and
 * the caller is not told.
 */
#include "kestrella_driver/ipc/property_notifications.hpp"

#include "kestrella_driver/plugin/device.hpp"
#include "kestrella_driver/plugin/host.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::ipc {
namespace {

using plugin::host::AudioServerPlugInHostInterface;
namespace dev = plugin::device;

// The main element addresses the object as a whole, so the changes are not announced per channel.
constexpr AudioObjectPropertyAddress addr(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// The callback takes an array, so a single address is passed with a count of 1. Callers may pass a
// temporary from addr(), because it lives until the full call expression ends.
void announce(AudioServerPlugInHostRef host, AudioObjectID object, const AudioObjectPropertyAddress& address) {
  AudioServerPlugInHostInterface::notify_properties_changed(host, object, 1, &address);
}

}  // namespace

namespace notifications {

namespace {
const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::notifications");
  return logger;
}
}  // namespace

// Volume is visible in two places, on the device and on its level control, and each has its own
// selector. Leaving out one announcement would let listeners on that object keep showing the old
// level.
void notify_volume_property_changed() {
  const auto host = plugin::state::get_host_interface();
  const auto device_id = plugin::state::get_device_id();
  if (!host || !device_id) return;
  announce(*host, *device_id, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput));
  announce(*host, dev::VOLUME_CONTROL_ID, addr(kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeOutput));
  log()->debug("Notified CoreAudio of volume property change (device + control)");
}

// Same pairing as for volume: the device property and the boolean control are announced together
// so that they do not drift apart for listeners.
void notify_mute_property_changed() {
  const auto host = plugin::state::get_host_interface();
  const auto device_id = plugin::state::get_device_id();
  if (!host || !device_id) return;
  announce(*host, *device_id, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput));
  announce(*host, dev::MUTE_CONTROL_ID, addr(kAudioBooleanControlPropertyValue, kAudioObjectPropertyScopeOutput));
  log()->debug("Notified CoreAudio of mute property change (device + control)");
}

void notify_device_alive_changed() {
  const auto host = plugin::state::get_host_interface();
  const auto device_id = plugin::state::get_device_id();
  if (!host || !device_id) return;
  announce(*host, *device_id, addr(kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal));
}

}  // namespace notifications

namespace audio_format {

namespace {
const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::audio_format");
  return logger;
}
}  // namespace

void notify_property_changed(AudioObjectID object_id, const AudioObjectPropertyAddress& address) {
  const auto host = plugin::state::get_host_interface();
  if (!host) return;
  announce(*host, object_id, address);
}

// A stream format contains the sample rate, so a rate change also makes the virtual and physical
// formats of the output stream stale. Hence two announcements on the device and two on the stream.
void notify_sample_rate_property_changed() {
  const auto device_id = plugin::state::get_device_id();
  if (!device_id) return;
  notify_property_changed(*device_id, addr(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));
  notify_property_changed(*device_id, addr(kAudioDevicePropertyActualSampleRate, kAudioObjectPropertyScopeGlobal));
  notify_property_changed(dev::OUTPUT_STREAM_ID,
                          addr(kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeOutput));
  notify_property_changed(dev::OUTPUT_STREAM_ID,
                          addr(kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeOutput));
  log()->debug("Notified CoreAudio of sample rate property change (device + stream formats)");
}

// Needs no device id, since the output stream has a constant object id; the host check is left to
// notify_property_changed().
void notify_available_formats_changed() {
  notify_property_changed(dev::OUTPUT_STREAM_ID,
                          addr(kAudioStreamPropertyAvailableVirtualFormats, kAudioObjectPropertyScopeOutput));
  notify_property_changed(dev::OUTPUT_STREAM_ID,
                          addr(kAudioStreamPropertyAvailablePhysicalFormats, kAudioObjectPropertyScopeOutput));
}

void notify_buffer_size_property_changed() {
  const auto device_id = plugin::state::get_device_id();
  if (!device_id) return;
  notify_property_changed(*device_id, addr(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal));
  notify_property_changed(*device_id, addr(kAudioDevicePropertyRingBufferFrameSize, kAudioObjectPropertyScopeGlobal));
}

void notify_stream_configuration_changed() {
  const auto device_id = plugin::state::get_device_id();
  if (!device_id) return;
  notify_property_changed(*device_id, addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeGlobal));
}

}  // namespace audio_format
}  // namespace kestrella_driver::ipc
