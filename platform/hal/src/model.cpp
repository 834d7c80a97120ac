/*
 * Models an audio system object and its output devices, each with one stream, and answers Core
 * Audio property requests about them. Requests for ids that external_ owns are passed on to it;
 * the others are computed on the spot by the evaluate functions from state guarded by mutex_.
 * Writes change that state, collect the notifications in a Pending list and hand it to deliver()
 * once mutex_ is released, because listeners may query the model again. Injected failures are
 * looked up before the real answer. A timer thread announces devices that become ready later.
 */
#include "platform_hal/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::hal {

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kWildScope = kAudioObjectPropertyScopeWildcard;

// Volume and mute use this test: a request in the global or wildcard scope is answered as if it
// asked for output, and the input scope is turned down.
bool is_output_scope(AudioObjectPropertyScope scope) {
  return scope == kOutput || scope == kGlobal || scope == kWildScope;
}

// Strings travel in their own field instead of in bytes. get() relies on this to check them
// against the size of one pointer rather than the length of the text.
PropertyData text(std::string value) {
  PropertyData data;
  data.string = std::move(value);
  return data;
}

// A non-zero element_size marks the value as an array, which get() may shorten to whole elements
// when the caller's buffer is small.
PropertyData id_list(const std::vector<AudioObjectID>& ids) {
  PropertyData data;
  data.bytes.resize(ids.size() * sizeof(AudioObjectID));
  // An empty vector may return a null data(), which must not be passed to memcpy even for zero
  // bytes.
  if (!ids.empty()) std::memcpy(data.bytes.data(), ids.data(), data.bytes.size());
  data.element_size = sizeof(AudioObjectID);
  return data;
}

// Too few bytes give nullopt, which callers turn into a bad-size error; extra bytes are ignored.
// The copy avoids reading a T through a pointer that may not be aligned for it.
template <typename T>
std::optional<T> read_value(std::span<const std::uint8_t> data) {
  if (data.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, data.data(), sizeof(T));
  return value;
}

// Describes interleaved packed 32-bit floats, so a stereo frame takes 8 bytes and a packet is one
// frame. Callers pass a rate of 0 for a device that is not ready.
AudioStreamBasicDescription float_format(double rate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mBytesPerPacket = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

bool rate_supported(const std::vector<AudioValueRange>& ranges, double rate, double* matched) {
  for (const auto& r : ranges) {
    if (rate >= r.mMinimum - 0.5 && rate <= r.mMaximum + 0.5) {
      *matched = (r.mMinimum == r.mMaximum) ? r.mMinimum : std::clamp(rate, r.mMinimum, r.mMaximum);
      return true;
    }
  }
  return false;
}

// The hardware service's virtual main volume of a plug-in's device is its
// main volume element.
Address external_address(const Address& a, bool hw) {
  // The requested scope and element are dropped here: whatever they were, the request goes to the
  // main element of the output scope.
  if (hw && a.mSelector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) {
    return {kAudioDevicePropertyVolumeScalar, kOutput, kAudioObjectPropertyElementMain};
  }
  return a;
}

}  // namespace

// The two arguments are not interchangeable. A rate change in the global scope reaches a listener
// on the output scope, but a volume change in the output scope does not reach a listener on the
// global scope unless it used the wildcard. Elements still have to agree, so a change on element 0
// is not seen by a listener on element 1.
bool address_matches(const Address& wanted, const Address& changed) {
  auto match = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == b || a == wildcard || b == wildcard; };
  // A change announced in the global scope (a device-wide property such as
  // the nominal rate or alive) reaches listeners of every scope.
  return match(wanted.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         (changed.mScope == kGlobal || match(wanted.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard)) &&
         match(wanted.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// Matching is exact and case-sensitive, and other text gives nullopt. The words must stay in step
// with failure_op_text(), so that a value written by one can be read by the other.
std::optional<FailureOp> parse_failure_op(const std::string& text) {
  if (text == "get") return FailureOp::get;
  if (text == "size") return FailureOp::size;
  if (text == "set") return FailureOp::set;
  if (text == "listen") return FailureOp::listen;
  if (text == "any") return FailureOp::any;
  return std::nullopt;
}

std::string failure_op_text(FailureOp op) {
  switch (op) {
    case FailureOp::get:
      return "get";
    case FailureOp::size:
      return "size";
    case FailureOp::set:
      return "set";
    case FailureOp::listen:
      return "listen";
    case FailureOp::any:
      return "any";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "any";
}

// The three optional controls are written as null when the device lacks them, so their keys are
// present in each object. A device without channel controls shows empty arrays instead.
nlohmann::json summary_to_json(const DeviceSummary& s) {
  nlohmann::json j = {{"id", s.id},
                      {"stream_id", s.stream_id},
                      {"uid", s.uid},
                      {"name", s.name},
                      {"manufacturer", s.manufacturer},
                      {"transport", transport_text(s.transport)},
                      {"channels", s.channels},
                      {"nominal_rate", s.nominal_rate},
                      {"buffer_frames", s.buffer_frames},
                      {"alive", s.alive},
                      {"ready", s.ready},
                      {"running", s.running},
                      {"is_default", s.is_default},
                      {"is_default_system", s.is_default_system},
                      {"external", s.external},
                      {"channel_volumes", s.channel_volumes},
                      {"channel_mutes", s.channel_mutes}};
  j["master_volume"] = s.master_volume ? nlohmann::json(*s.master_volume) : nlohmann::json(nullptr);
  j["virtual_main_volume"] = s.virtual_main_volume ? nlohmann::json(*s.virtual_main_volume) : nlohmann::json(nullptr);
  j["master_mute"] = s.master_mute ? nlohmann::json(*s.master_mute) : nlohmann::json(nullptr);
  return j;
}

// A device's live state beside the configuration it was made from. Property writes change the live
// fields and leave config alone; current_config_locked() merges the two when the device is
// unplugged. Access is under mutex_, except for io, which does its own locking.
struct AudioSystemModel::Device {
  DeviceConfig config;
  AudioObjectID id = 0;
  AudioObjectID stream_id = 0;
  // Holds the value matched by rate_supported(), not the raw request. DeviceIo has its own copy,
  // which set_format() brings up to date shortly after this one changes.
  double rate = 48000;
  UInt32 buffer_frames = 512;
  // Holds a value even if config has no master volume; the config flags decide whether a request
  // may see it.
  float master_volume = 1.0f;
  std::vector<float> channel_volume;
  // Used only when the device has neither a master nor a channel volume; otherwise the virtual
  // main volume is derived from those.
  float virtual_main = 1.0f;
  bool master_mute = false;
  std::vector<char> channel_mute;
  std::optional<Clock::time_point> ready_at;  // not ready before it
  // Overrides ready_at: while it is set, no passage of time makes the device ready.
  bool never_ready = false;
  // False while a coming change to ready still has to be announced. It affects only the timer's
  // notification; readiness itself is read from the clock.
  bool ready_announced = true;
  // Shared, because callers use it after mutex_ is released and may still hold it when the device
  // has been removed.
  std::shared_ptr<DeviceIo> io;
};

// The notifications gathered here are dropped, since no notifier can be set before construction
// ends. If the configured default UID is unknown or its device is unusable, fix_defaults_locked()
// picks the first usable device.
AudioSystemModel::AudioSystemModel(SystemConfig config) : config_(std::move(config)) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    for (const auto& device : config_.devices) devices_.push_back(make_device_locked(device, pending));
    if (auto* d = find_device_locked(config_.default_output_uid)) {
      default_output_ = default_system_output_ = d->id;
    }
    fix_defaults_locked({}, pending);
  }
  // Started last, because the loop reads devices_ and the defaults right away.
  timer_ = std::thread([this] { timer_loop(); });
}

// The order matters. The timer is joined first so that it can no longer deliver, then the notifier
// is cleared, and only then are the devices shut down, since stopping a running one calls
// notify(). After shutdown a DeviceIo refuses new sources, so its callback, which holds this
// model's pointer, cannot fire later through a reference kept elsewhere.
AudioSystemModel::~AudioSystemModel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  timer_wake_.notify_all();
  timer_.join();
  std::vector<std::shared_ptr<DeviceIo>> ios;
  {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_) ios.push_back(d->io);
  }
  {
    // Taking this lock also waits for a delivery in progress on another thread to finish.
    std::lock_guard lock(notifier_mutex_);
    notifier_ = nullptr;
  }
  for (auto& io : ios) io->shutdown();
}

// deliver() holds the same lock while it calls the notifier, so once this returns the previous
// notifier is no longer running on another thread.
void AudioSystemModel::set_notifier(Notifier notifier) {
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(notifier);
}

// The pointer is not owned. Requests copy it under the lock and use it after unlocking, so the
// object must outlive the requests that may still be using it, even after it has been replaced
// here.
void AudioSystemModel::set_external(ExternalObjects* external) {
  std::lock_guard lock(mutex_);
  external_ = external;
}

// Draws from the same counter as make_device_locked(), so ids handed out here cannot collide with
// those of the model's own devices and streams.
AudioObjectID AudioSystemModel::allocate_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

// Call it without mutex_, because a listener may ask the model for the new value straight away.
// Entries go out in the order they were added. The notifier runs while notifier_mutex_ is held, so
// deliveries from different threads do not overlap.
void AudioSystemModel::deliver(Pending& pending) {
  if (pending.empty()) return;
  std::lock_guard lock(notifier_mutex_);
  if (!notifier_) return;
  for (auto& [id, addresses] : pending) notifier_(id, addresses);
  pending.clear();
}

// Takes no part in mutex_, so a DeviceIo callback can use it whenever its running state changes.
void AudioSystemModel::notify(AudioObjectID id, const std::vector<Address>& addresses) {
  Pending pending{{id, addresses}};
  deliver(pending);
}

// The caller holds mutex_ and must put the result into devices_ itself. The Pending parameter is
// unused: announcing the new device is up to add_device().
std::unique_ptr<AudioSystemModel::Device> AudioSystemModel::make_device_locked(const DeviceConfig& config, Pending&) {
  auto d = std::make_unique<Device>();
  d->config = config;
  // The device and its stream take consecutive ids, for example 40 and 41. A device that is
  // plugged in again passes through here and gets new ones.
  d->id = next_id_++;
  d->stream_id = next_id_++;
  d->rate = config.nominal_rate;
  d->buffer_frames = config.buffer_frames;
  d->master_volume = std::clamp(config.volume, 0.0f, 1.0f);
  d->channel_volume.assign(config.channels, d->master_volume);
  d->virtual_main = d->master_volume;
  d->master_mute = config.muted;
  d->channel_mute.assign(config.channels, config.muted ? 1 : 0);
  // With no value or with 0 the device is ready at once; -1 means never, and 250 means 250 ms from
  // now. The last two leave ready_announced false.
  if (config.ready_after_ms) {
    if (*config.ready_after_ms < 0) {
      d->never_ready = true;
      d->ready_announced = false;
    } else if (*config.ready_after_ms > 0) {
      d->ready_at = Clock::now() + std::chrono::milliseconds(*config.ready_after_ms);
      d->ready_announced = false;
    }
  }
  // The callback captures the id by value and not the Device, because the DeviceIo can outlive the
  // Device it was made for.
  const AudioObjectID id = d->id;
  d->io = std::make_shared<DeviceIo>(std::max<UInt32>(config.channels, 1), d->rate, d->buffer_frames,
                                     config_.capture_seconds, [this, id](bool) {
                                       notify(id, {{kAudioDevicePropertyDeviceIsRunning, kGlobal, 0}});
                                     });
  // A device added during sleep has to start paused, as set_sleeping() reached only those present
  // at the time.
  if (sleeping_) d->io->set_paused(true);
  // Makes the timer take a new deadline into account. It needs mutex_ to go on, which the caller
  // still holds, so it sees the device only after the caller has stored it.
  timer_wake_.notify_all();
  return d;
}

// Matches a device's own id as well as its stream's id. Callers that accept only devices have to
// compare d->id with id afterwards.
AudioSystemModel::Device* AudioSystemModel::find_device_locked(AudioObjectID id) {
  for (auto& d : devices_) {
    if (d->id == id || d->stream_id == id) return d.get();
  }
  return nullptr;
}

// Looks only among the model's own devices; a UID that belongs to an external one gives null.
AudioSystemModel::Device* AudioSystemModel::find_device_locked(const std::string& uid) {
  for (auto& d : devices_) {
    if (d->config.uid == uid) return d.get();
  }
  return nullptr;
}

// Compares against the clock on each call, so a device turns ready at its time even if the timer
// thread has not yet announced it.
bool AudioSystemModel::is_ready_locked(const Device& d) const {
  if (d.never_ready) return false;
  return !d.ready_at || Clock::now() >= *d.ready_at;
}

// A configuration can keep a device alive while it is not ready. Such a device may be the default,
// although reading its nominal rate fails.
bool AudioSystemModel::is_alive_locked(const Device& d) const {
  return is_ready_locked(d) || d.config.alive_while_not_ready;
}

// Must be called without mutex_, which it takes briefly to copy the pointer. Callers fetch this
// list before they lock the model and pass it down, so device_ids() runs outside the lock.
std::vector<AudioObjectID> AudioSystemModel::external_device_ids() {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  return external ? external->device_ids() : std::vector<AudioObjectID>{};
}

// A stream is named by its device's UID, so a failure aimed at a device also hits its stream. An
// id with no name here can match only the target "*".
std::optional<std::string> AudioSystemModel::failure_target_locked(AudioObjectID id) {
  if (id == kAudioObjectSystemObject) return "system";
  if (auto* d = find_device_locked(id)) return d->config.uid;
  return std::nullopt;
}

// The first entry that fits on operation, selector and target wins, in the order of injection. An
// entry with a count of 2 fails two requests and is erased by the second; one with a negative
// count stays until clear_failures().
std::optional<OSStatus> AudioSystemModel::take_failure_locked(AudioObjectID id, AudioObjectPropertySelector selector,
                                                              FailureOp op) {
  if (failures_.empty()) return std::nullopt;
  const auto target = failure_target_locked(id);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op && it->op != FailureOp::any) continue;
    if (it->selector != kAudioObjectPropertySelectorWildcard && it->selector != selector) continue;
    if (it->target != "*" && (!target || *target != it->target)) continue;
    // Copied first, because erasing the entry ends the life of what the iterator refers to.
    const OSStatus status = it->status;
    if (it->count > 0 && --it->count == 0) failures_.erase(it);
    return status;
  }
  return std::nullopt;
}

// Does the same for external objects as take_failure_locked(), but in two locked steps, since the
// UID has to be asked for in between. The early exit spares that question when nothing is
// injected.
std::optional<OSStatus> AudioSystemModel::take_external_failure(ExternalObjects* external, AudioObjectID id,
                                                                AudioObjectPropertySelector selector, FailureOp op) {
  {
    std::lock_guard lock(mutex_);
    if (failures_.empty()) return std::nullopt;
  }
  // External objects are named by their device's UID; asked without our lock.
  const auto uid = external->device_uid(id);
  // The list may have changed while the lock was released, so the search starts from its current
  // contents.
  std::lock_guard lock(mutex_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op && it->op != FailureOp::any) continue;
    if (it->selector != kAudioObjectPropertySelectorWildcard && it->selector != selector) continue;
    if (it->target != "*" && (!uid || *uid != it->target)) continue;
    const OSStatus status = it->status;
    if (it->count > 0 && --it->count == 0) failures_.erase(it);
    return status;
  }
  return std::nullopt;
}

// ---- reading ----

std::expected<PropertyData, OSStatus> AudioSystemModel::evaluate_system_locked(
    const Address& a, const Qualifier& q, std::vector<AudioObjectID>& external_devices) {
  // The system object ignores scope and element and looks only at the selector. The caller holds
  // mutex_ and has fetched external_devices beforehand.
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return pod(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return pod(kAudioSystemObjectClassID);
    case kAudioObjectPropertyOwner:
      return pod(kAudioObjectUnknown);
    case kAudioObjectPropertyName:
      return text("Platform Audio System");
    case kAudioObjectPropertyManufacturer:
      return text("Platform");
    // Own devices come first, in the order they were added, followed by the external ones.
    case kAudioHardwarePropertyDevices: {
      std::vector<AudioObjectID> ids;
      for (auto& d : devices_) ids.push_back(d->id);
      ids.insert(ids.end(), external_devices.begin(), external_devices.end());
      return id_list(ids);
    }
    // Differs from the device list: plug-ins are listed here in place of the external devices.
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      for (auto& d : devices_) ids.push_back(d->id);
      if (external_) {
        auto plugins = external_->plugin_ids();
        ids.insert(ids.end(), plugins.begin(), plugins.end());
      }
      return id_list(ids);
    }
    case kAudioHardwarePropertyPlugInList:
      return id_list(external_ ? external_->plugin_ids() : std::vector<AudioObjectID>{});
    case kAudioHardwarePropertyDefaultOutputDevice:
      return pod(default_output_);
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      return pod(default_system_output_);
    // The model offers output only, so there is no default input to report.
    case kAudioHardwarePropertyDefaultInputDevice:
      return pod(kAudioObjectUnknown);
    // The UID comes in as the qualifier, and its absence is an error. A UID that nobody knows is
    // not: the answer is then the unknown object or whatever external_ translates it to. Own
    // devices take precedence over external ones.
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      if (!q.string) return std::unexpected(kAudioHardwareIllegalOperationError);
      if (auto* d = find_device_locked(*q.string)) return pod(d->id);
      if (external_) return pod(external_->translate_uid(*q.string));
      return pod(kAudioObjectUnknown);
    }
    default:
      return std::unexpected(kAudioHardwareUnknownPropertyError);
  }
}

// Builds the value afresh for each request. Existence checks, size queries, reads and the settable
// test share this function, so the kind of error matters: unknown property means it does not
// exist, while not ready means it exists but cannot be read yet.
std::expected<PropertyData, OSStatus> AudioSystemModel::evaluate_device_locked(Device& d, const Address& a, bool hw) {
  const bool ready = is_ready_locked(d);
  const bool input = a.mScope == kInput;
  const UInt32 channels = d.config.channels;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return pod(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return pod(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
      return pod(kAudioObjectSystemObject);
    case kAudioObjectPropertyName:
      return text(d.config.name);
    case kAudioObjectPropertyModelName:
      return text(d.config.name);
    case kAudioObjectPropertyManufacturer:
      return text(d.config.manufacturer);
    case kAudioDevicePropertyDeviceUID:
      return text(d.config.uid);
    case kAudioDevicePropertyModelUID:
      return text(d.config.uid + ":model");
    case kAudioDevicePropertyTransportType:
      return pod(d.config.transport);
    case kAudioDevicePropertyDeviceIsAlive:
      return pod(UInt32(is_alive_locked(d) ? 1 : 0));
    case kAudioDevicePropertyDeviceIsRunning:
      // Takes the DeviceIo's own lock while mutex_ is held. That order has to hold throughout:
      // code that holds the DeviceIo lock must not wait for mutex_.
      return pod(UInt32(d.io->running() ? 1 : 0));
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      // The flag alone is not enough, since a device without output channels cannot play anything.
      // set_default_locked() and fix_defaults_locked() apply the same condition.
      return pod(UInt32(d.config.can_be_default && channels > 0 ? 1 : 0));
    case kAudioDevicePropertyIsHidden:
      return pod(UInt32(d.config.hidden ? 1 : 0));
    case kAudioDevicePropertyLatency:
      return pod(input ? UInt32(0) : d.config.latency_frames);
    case kAudioDevicePropertySafetyOffset:
      return pod(d.config.safety_offset_frames);
    case kAudioDevicePropertyClockDomain:
      return pod(UInt32(0));
    case kAudioDevicePropertyRelatedDevices:
      return id_list({d.id});
    case kAudioDevicePropertyNominalSampleRate:
      // The nominal rate is refused until the device is ready, while the actual rate below answers
      // 0 in that state instead of failing.
      if (!ready) return std::unexpected(kAudioHardwareNotReadyError);
      return pod(d.rate);
    case kAudioDevicePropertyActualSampleRate:
      return pod(ready ? d.rate : 0.0);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      PropertyData data;
      data.bytes.resize(d.config.available_rates.size() * sizeof(AudioValueRange));
      if (!data.bytes.empty()) std::memcpy(data.bytes.data(), d.config.available_rates.data(), data.bytes.size());
      data.element_size = sizeof(AudioValueRange);
      return data;
    }
    case kAudioDevicePropertyBufferFrameSize:
      return pod(d.buffer_frames);
    case kAudioDevicePropertyBufferFrameSizeRange:
      return pod(d.config.buffer_frame_range);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return pod(d.buffer_frames);
    // The stream belongs to the output side, so the input scope gets an empty list. The owned
    // objects below include it whatever the scope.
    case kAudioDevicePropertyStreams:
      return id_list(input || channels == 0 ? std::vector<AudioObjectID>{} : std::vector<AudioObjectID>{d.stream_id});
    case kAudioObjectPropertyOwnedObjects:
      return id_list(channels == 0 ? std::vector<AudioObjectID>{} : std::vector<AudioObjectID>{d.stream_id});
    case kAudioObjectPropertyControlList:
      return id_list({});
    case kAudioDevicePropertyStreamConfiguration: {
      // An AudioBufferList: one interleaved buffer with every output channel.
      const UInt32 buffers = (input || channels == 0) ? 0 : 1;
      PropertyData data;
      data.bytes.assign(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer), 0);
      std::memcpy(data.bytes.data(), &buffers, sizeof buffers);
      if (buffers == 1) {
        // Only the layout is described, so the byte size is 0 and the data pointer is null.
        AudioBuffer buffer{channels, 0, nullptr};
        std::memcpy(data.bytes.data() + offsetof(AudioBufferList, mBuffers), &buffer, sizeof buffer);
      }
      return data;
    }
    case kAudioDevicePropertyStreamFormat:
      if (input || channels == 0) return std::unexpected(kAudioHardwareUnknownPropertyError);
      // A rate of 0 tells the reader that the format is not settled yet; the channel count is
      // valid even then.
      return pod(float_format(ready ? d.rate : 0.0, channels));
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Channel numbers start at 1. A mono device gives 1 and 1, so both sides go to its single
      // channel.
      const UInt32 pair[2] = {1, channels >= 2 ? 2u : 1u};
      return pod(pair);
    }
    // Element 0 is the master and elements 1 to channels are the single channels, stored at index
    // element - 1. Existence is tested ahead of readiness, so an element the device lacks is
    // reported as unknown even while it is not ready, and the bounds test protects the index.
    case kAudioDevicePropertyVolumeScalar: {
      if (!is_output_scope(a.mScope) || channels == 0) return std::unexpected(kAudioHardwareUnknownPropertyError);
      const bool exists =
          a.mElement == 0 ? d.config.master_volume : (d.config.channel_volume && a.mElement <= channels);
      if (!exists) return std::unexpected(kAudioHardwareUnknownPropertyError);
      if (!ready) return std::unexpected(kAudioHardwareNotReadyError);
      return pod(a.mElement == 0 ? d.master_volume : d.channel_volume[a.mElement - 1]);
    }
    case kAudioDevicePropertyMute: {
      if (!is_output_scope(a.mScope) || channels == 0) return std::unexpected(kAudioHardwareUnknownPropertyError);
      const bool exists = a.mElement == 0 ? d.config.master_mute : (d.config.channel_mute && a.mElement <= channels);
      if (!exists) return std::unexpected(kAudioHardwareUnknownPropertyError);
      if (!ready) return std::unexpected(kAudioHardwareNotReadyError);
      return pod(UInt32(a.mElement == 0 ? d.master_mute : d.channel_mute[a.mElement - 1] != 0));
    }
    // Derived from the best control the device has: the master volume if there is one, else the
    // mean of the channels, else a value of its own. Channels at 0.2 and 0.6 read as 0.4.
    // apply_virtual_main_locked() follows the same order for writes, and the two must stay in
    // step.
    case kAudioHardwareServiceDeviceProperty_VirtualMainVolume: {
      // Without the hw flag the property does not exist for the caller; check_listener() sets the
      // flag itself to get past this.
      if (!hw || !is_output_scope(a.mScope) || a.mElement != 0 || channels == 0) {
        return std::unexpected(kAudioHardwareUnknownPropertyError);
      }
      if (!d.config.master_volume && !d.config.channel_volume && !d.config.virtual_main_volume) {
        return std::unexpected(kAudioHardwareUnknownPropertyError);
      }
      if (!ready) return std::unexpected(kAudioHardwareNotReadyError);
      if (d.config.master_volume) return pod(d.master_volume);
      if (d.config.channel_volume) {
        float sum = 0;
        for (float v : d.channel_volume) sum += v;
        return pod(sum / float(channels));
      }
      return pod(d.virtual_main);
    }
    default:
      return std::unexpected(kAudioHardwareUnknownPropertyError);
  }
}

// The stream is output only: direction 0 stands for output, and its first channel is the device's
// channel 1. Scope and element are not examined.
std::expected<PropertyData, OSStatus> AudioSystemModel::evaluate_stream_locked(Device& d, const Address& a) {
  const bool ready = is_ready_locked(d);
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return pod(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return pod(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
      return pod(d.id);
    case kAudioStreamPropertyIsActive:
      return pod(UInt32(1));
    case kAudioStreamPropertyDirection:
      return pod(UInt32(0));
    case kAudioStreamPropertyTerminalType:
      return pod(kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyStartingChannel:
      return pod(UInt32(1));
    case kAudioStreamPropertyLatency:
      return pod(UInt32(0));
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return pod(float_format(ready ? d.rate : 0.0, d.config.channels));
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      PropertyData data;
      // Each supported range gives one entry, and this size lets get() return only as many whole
      // entries as fit.
      data.element_size = sizeof(AudioStreamRangedDescription);
      for (const auto& range : d.config.available_rates) {
        AudioStreamRangedDescription ranged{float_format(range.mMinimum, d.config.channels), range};
        if (range.mMinimum != range.mMaximum) ranged.mFormat.mSampleRate = 0;  // any rate in the range
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ranged);
        data.bytes.insert(data.bytes.end(), bytes, bytes + sizeof ranged);
      }
      return data;
    }
    default:
      return std::unexpected(kAudioHardwareUnknownPropertyError);
  }
}

// Picks the evaluator by the kind of id. An external id is not resolved here and ends as a bad
// object, so callers have to pass those on to external_ beforehand.
std::expected<PropertyData, OSStatus> AudioSystemModel::evaluate_locked(AudioObjectID id, const Address& a,
                                                                        const Qualifier& q, bool hw,
                                                                        std::vector<AudioObjectID>& external_devices) {
  if (id == kAudioObjectSystemObject) return evaluate_system_locked(a, q, external_devices);
  Device* d = find_device_locked(id);
  if (d == nullptr) return std::unexpected(kAudioHardwareBadObjectError);
  if (d->id == id) return evaluate_device_locked(*d, a, hw);
  return evaluate_stream_locked(*d, a);
}

// Takes mutex_ itself, so the caller must not hold it. The external objects are asked only after
// it has been released.
bool AudioSystemModel::object_exists(AudioObjectID id) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    if (id == kAudioObjectSystemObject || find_device_locked(id) != nullptr) return true;
    external = external_;
  }
  return external != nullptr && external->owns(id);
}

// Finds out by evaluating the property and looking at the error. No injected failure is consulted
// or used up, so an existence check does not change what a later read returns.
bool AudioSystemModel::has_property(AudioObjectID id, const Address& a, bool hw) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  if (external && external->owns(id)) return external->has_property(id, external_address(a, hw));
  auto devices = external_device_ids();
  std::lock_guard lock(mutex_);
  auto value = evaluate_locked(id, a, Qualifier{.bytes = {}, .string = std::string()}, hw, devices);
  // Other errors count as present: the volume of a device that is not ready cannot be read, yet
  // the property is there.
  return value.has_value() ||
         (value.error() != kAudioHardwareUnknownPropertyError && value.error() != kAudioHardwareBadObjectError);
}

// An injected failure for size is used up before the value is computed, even if the request would
// have failed anyway. For arrays this reports the full size, while get() may return less.
OSStatus AudioSystemModel::get_size(AudioObjectID id, const Address& a, const Qualifier& q, UInt32* size, bool hw) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  if (external && external->owns(id)) {
    if (auto failure = take_external_failure(external, id, a.mSelector, FailureOp::size)) return *failure;
    return external->get_size(id, external_address(a, hw), q, size);
  }
  auto devices = external_device_ids();
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure_locked(id, a.mSelector, FailureOp::size)) return *failure;
  auto value = evaluate_locked(id, a, q, hw, devices);
  if (!value) return value.error();
  if (size) *size = value->size();
  return kAudioHardwareNoError;
}

// The three kinds of value treat a short buffer differently. A string needs room for one pointer,
// an array is cut to the elements that fit, and a single value must fit whole or the call fails.
OSStatus AudioSystemModel::get(AudioObjectID id, const Address& a, const Qualifier& q, UInt32 capacity,
                               PropertyData* out, bool hw) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  if (external && external->owns(id)) {
    if (auto failure = take_external_failure(external, id, a.mSelector, FailureOp::get)) return *failure;
    return external->get(id, external_address(a, hw), q, capacity, out);
  }
  auto devices = external_device_ids();
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure_locked(id, a.mSelector, FailureOp::get)) return *failure;
  auto value = evaluate_locked(id, a, q, hw, devices);
  if (!value) return value.error();
  if (value->string) {
    if (capacity < sizeof(void*)) return kAudioHardwareBadPropertySizeError;
  } else if (value->element_size != 0) {
    // Rounds down to whole elements: a capacity of 10 with 4-byte ids gives 8, so two of three ids
    // are returned. A buffer with no room for one element gets an empty list without an error.
    const UInt32 fit = std::min<UInt32>(capacity / value->element_size * value->element_size, value->size());
    value->bytes.resize(fit);
  } else if (capacity < value->size()) {
    return kAudioHardwareBadPropertySizeError;
  }
  if (out) *out = std::move(*value);
  return kAudioHardwareNoError;
}

// ---- writing ----

bool AudioSystemModel::settable_locked(AudioObjectID id, const Address& a, bool hw, bool* exists) {
  // An empty list is enough because only the existence of the property matters here, not its
  // value.
  std::vector<AudioObjectID> none;
  auto value = evaluate_locked(id, a, Qualifier{.bytes = {}, .string = std::string()}, hw, none);
  *exists = value.has_value() ||
            (value.error() != kAudioHardwareUnknownPropertyError && value.error() != kAudioHardwareBadObjectError);
  if (!*exists) return false;
  if (id == kAudioObjectSystemObject) {
    return a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
           a.mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice;
  }
  // Cannot be null: an id that matches neither a device nor a stream has already been reported as
  // not existing.
  Device* d = find_device_locked(id);
  if (d->id == id) {
    switch (a.mSelector) {
      case kAudioDevicePropertyNominalSampleRate:
      case kAudioDevicePropertyBufferFrameSize:
      case kAudioDevicePropertyVolumeScalar:
      case kAudioDevicePropertyMute:
      case kAudioHardwareServiceDeviceProperty_VirtualMainVolume:
        return true;
      default:
        return false;
    }
  }
  // Both formats of the stream can be written, and in set_locked() either one changes the device's
  // rate.
  return a.mSelector == kAudioStreamPropertyVirtualFormat || a.mSelector == kAudioStreamPropertyPhysicalFormat;
}

// Tells an unknown object apart from an unknown property, which settable_locked() alone does not.
// The answer does not depend on readiness, so a write may still be refused as not ready.
OSStatus AudioSystemModel::is_settable(AudioObjectID id, const Address& a, bool* settable, bool hw) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  if (external && external->owns(id)) return external->is_settable(id, external_address(a, hw), settable);
  std::lock_guard lock(mutex_);
  if (id != kAudioObjectSystemObject && find_device_locked(id) == nullptr) return kAudioHardwareBadObjectError;
  bool exists = false;
  const bool result = settable_locked(id, a, hw, &exists);
  if (!exists) return kAudioHardwareUnknownPropertyError;
  if (settable) *settable = result;
  return kAudioHardwareNoError;
}

// The checks run in order: injected failure, object, then property. object_exists() and
// has_property() take mutex_ themselves, so it must be free again before they are called.
OSStatus AudioSystemModel::check_listener(AudioObjectID id, const Address& a) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  if (external && external->owns(id)) {
    if (auto failure = take_external_failure(external, id, a.mSelector, FailureOp::listen)) return *failure;
  } else {
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure_locked(id, a.mSelector, FailureOp::listen)) return *failure;
  }
  if (!object_exists(id)) return kAudioHardwareBadObjectError;
  // A wildcard selector names no single property that could be looked up, so it is accepted for an
  // object that exists.
  if (a.mSelector == kAudioObjectPropertySelectorWildcard) return kAudioHardwareNoError;
  // The virtual main volume is listened to through the plain functions too.
  if (has_property(id, a, a.mSelector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume)) {
    return kAudioHardwareNoError;
  }
  return kAudioHardwareUnknownPropertyError;
}

// Needs mutex_ and a current list of external devices. An own device must be allowed as default,
// have channels and be alive, while an external one only has to be in the list. The request writes
// one of the two default slots; the other is left as it is.
OSStatus AudioSystemModel::set_default_locked(AudioObjectPropertySelector which, AudioObjectID device,
                                              const std::vector<AudioObjectID>& external_devices, Pending& pending) {
  bool valid = false;
  // A stream's id also finds its device, so the ids are compared to keep a stream from becoming
  // the default.
  if (Device* d = find_device_locked(device); d != nullptr && d->id == device) {
    if (!d->config.can_be_default || d->config.channels == 0) return kAudioHardwareIllegalOperationError;
    if (!is_alive_locked(*d)) return kAudioHardwareNotReadyError;
    valid = true;
  } else if (std::find(external_devices.begin(), external_devices.end(), device) != external_devices.end()) {
    valid = true;
  }
  if (!valid) return kAudioHardwareBadObjectError;
  AudioObjectID& slot = which == kAudioHardwarePropertyDefaultOutputDevice ? default_output_ : default_system_output_;
  // Choosing the device that is already the default succeeds without a notification.
  if (slot != device) {
    slot = device;
    pending.push_back({kAudioObjectSystemObject, {{which, kGlobal, 0}}});
  }
  return kAudioHardwareNoError;
}

// The caller has checked that the element exists, since it is used as an index here without a
// test. Values are limited to the range 0 to 1, so 1.4 is stored as 1. Setting the master leaves
// the channel values alone.
OSStatus AudioSystemModel::apply_volume_locked(Device& d, UInt32 element, float volume, Pending& pending) {
  // clamp() would let a NaN through, and a stored NaN compares unequal to everything, so each
  // later write would look like a change.
  if (std::isnan(volume)) return kAudioHardwareIllegalOperationError;
  volume = std::clamp(volume, 0.0f, 1.0f);
  std::vector<Address> changed;
  if (element == 0) {
    if (d.master_volume != volume) changed.push_back({kAudioDevicePropertyVolumeScalar, kOutput, 0});
    d.master_volume = volume;
  } else {
    if (d.channel_volume[element - 1] != volume) {
      changed.push_back({kAudioDevicePropertyVolumeScalar, kOutput, element});
    }
    d.channel_volume[element - 1] = volume;
  }
  if (!changed.empty()) {
    // The virtual main volume is derived from these values, so its listeners have to hear of the
    // change as well.
    changed.push_back({kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kOutput, 0});
    pending.push_back({d.id, changed});
  }
  return kAudioHardwareNoError;
}

// Writes to the same control that evaluate_device_locked() reads from. For a device with channel
// volumes only, all channels get the one value: 0.2 and 0.6 set to 0.5 become 0.5 and 0.5, and the
// balance between them is lost.
OSStatus AudioSystemModel::apply_virtual_main_locked(Device& d, float volume, Pending& pending) {
  if (std::isnan(volume)) return kAudioHardwareIllegalOperationError;
  volume = std::clamp(volume, 0.0f, 1.0f);
  if (d.config.master_volume) return apply_volume_locked(d, 0, volume, pending);
  if (d.config.channel_volume) {
    // The status can be ignored, as NaN is the only thing apply_volume_locked() refuses and it has
    // been ruled out above. Each channel that changes adds its own entry to pending.
    for (UInt32 c = 1; c <= d.config.channels; ++c) apply_volume_locked(d, c, volume, pending);
    return kAudioHardwareNoError;
  }
  if (!d.config.virtual_main_volume) return kAudioHardwareUnknownPropertyError;
  if (d.virtual_main != volume) {
    d.virtual_main = volume;
    pending.push_back({d.id, {{kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kOutput, 0}}});
  }
  return kAudioHardwareNoError;
}

// Elements count as for the volume, and again the caller has checked that the element exists.
// Master and channel mutes are independent, so changing one does not touch the other.
OSStatus AudioSystemModel::apply_mute_locked(Device& d, UInt32 element, bool muted, Pending& pending) {
  bool changed;
  if (element == 0) {
    changed = d.master_mute != muted;
    d.master_mute = muted;
  } else {
    changed = (d.channel_mute[element - 1] != 0) != muted;
    d.channel_mute[element - 1] = muted ? 1 : 0;
  }
  if (changed) pending.push_back({d.id, {{kAudioDevicePropertyMute, kOutput, element}}});
  return kAudioHardwareNoError;
}

// Changes the model at once but only records the work for DeviceIo in reformat. Its set_format()
// joins the audio thread, so callers run it after they have released mutex_.
OSStatus AudioSystemModel::apply_rate_locked(Device& d, double rate, Pending& pending,
                                             std::optional<std::pair<std::shared_ptr<DeviceIo>, double>>& reformat) {
  double matched = 0;
  if (!std::isfinite(rate) || !rate_supported(d.config.available_rates, rate, &matched)) {
    return kAudioDeviceUnsupportedFormatError;
  }
  // Compared after matching, so a request for 44100.2 on a device at 44100 is no change: no
  // notification, and no restart of the audio thread.
  if (matched == d.rate) return kAudioHardwareNoError;
  d.rate = matched;
  // The shared pointer keeps the DeviceIo alive if the device is removed between the unlock and
  // set_format().
  reformat = std::make_pair(d.io, matched);
  // One rate change shows in several properties of both the device and its stream, and listeners
  // on each of them are told.
  pending.push_back({d.id,
                     {{kAudioDevicePropertyNominalSampleRate, kGlobal, 0},
                      {kAudioDevicePropertyActualSampleRate, kGlobal, 0},
                      {kAudioDevicePropertyStreamFormat, kOutput, 0}}});
  pending.push_back(
      {d.stream_id,
       {{kAudioStreamPropertyVirtualFormat, kGlobal, 0}, {kAudioStreamPropertyPhysicalFormat, kGlobal, 0}}});
  return kAudioHardwareNoError;
}

OSStatus AudioSystemModel::set_locked(AudioObjectID id, const Address& a, std::span<const std::uint8_t> data, bool hw,
                                      Pending& pending, std::vector<AudioObjectID>& external_devices,
                                      std::optional<std::pair<std::shared_ptr<DeviceIo>, double>>& reformat) {
  // Comes before all other checks, so an injected failure is used up even when the object or
  // property does not exist.
  if (auto failure = take_failure_locked(id, a.mSelector, FailureOp::set)) return *failure;
  if (id != kAudioObjectSystemObject && find_device_locked(id) == nullptr) return kAudioHardwareBadObjectError;
  bool exists = false;
  if (!settable_locked(id, a, hw, &exists)) {
    if (!exists) return kAudioHardwareUnknownPropertyError;
    // The property is there but read-only; a device not ready refuses all.
    Device* d = find_device_locked(id);
    if (d != nullptr && !is_ready_locked(*d)) return kAudioHardwareNotReadyError;
    return kAudioHardwareIllegalOperationError;
  }
  if (id == kAudioObjectSystemObject) {
    auto device = read_value<AudioObjectID>(data);
    if (!device) return kAudioHardwareBadPropertySizeError;
    return set_default_locked(a.mSelector, *device, external_devices, pending);
  }
  Device& d = *find_device_locked(id);
  const bool ready = is_ready_locked(d);
  if (d.id != id) {  // the stream's format
    // Size is checked before readiness here and in the cases below, so data that is too short
    // gives the same error in either state.
    if (data.size() < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    auto format = *read_value<AudioStreamBasicDescription>(data);
    if (!ready) return kAudioHardwareNotReadyError;
    if (format.mFormatID != kAudioFormatLinearPCM || format.mChannelsPerFrame != d.config.channels) {
      return kAudioDeviceUnsupportedFormatError;
    }
    // Only the rate is taken from the format. Format id and channel count have to agree with the
    // stream, and the remaining fields are not looked at.
    return apply_rate_locked(d, format.mSampleRate, pending, reformat);
  }
  switch (a.mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
      auto rate = read_value<Float64>(data);
      if (!rate) return kAudioHardwareBadPropertySizeError;
      if (!ready) return kAudioHardwareNotReadyError;
      return apply_rate_locked(d, *rate, pending, reformat);
    }
    case kAudioDevicePropertyBufferFrameSize: {
      auto frames = read_value<UInt32>(data);
      if (!frames) return kAudioHardwareBadPropertySizeError;
      // The upper limit of DeviceIo holds as well as the configured range, because set_format()
      // would silently cut a larger value and the two sizes would then differ.
      if (*frames < d.config.buffer_frame_range.mMinimum || *frames > d.config.buffer_frame_range.mMaximum ||
          *frames > DeviceIo::kMaxFrames) {
        return kAudioHardwareIllegalOperationError;
      }
      // Writing the current size leaves the audio thread running. Otherwise DeviceIo is restarted;
      // the 0 passed as its rate means to keep the present one.
      if (*frames != d.buffer_frames) {
        d.buffer_frames = *frames;
        pending.push_back({d.id, {{kAudioDevicePropertyBufferFrameSize, kGlobal, 0}}});
        d.io->set_format(0, *frames);  // never waits for anything that holds our lock
      }
      return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyVolumeScalar: {
      auto volume = read_value<Float32>(data);
      if (!volume) return kAudioHardwareBadPropertySizeError;
      if (!ready) return kAudioHardwareNotReadyError;
      return apply_volume_locked(d, a.mElement, *volume, pending);
    }
    case kAudioHardwareServiceDeviceProperty_VirtualMainVolume: {
      auto volume = read_value<Float32>(data);
      if (!volume) return kAudioHardwareBadPropertySizeError;
      if (!ready) return kAudioHardwareNotReadyError;
      return apply_virtual_main_locked(d, *volume, pending);
    }
    case kAudioDevicePropertyMute: {
      auto muted = read_value<UInt32>(data);
      if (!muted) return kAudioHardwareBadPropertySizeError;
      if (!ready) return kAudioHardwareNotReadyError;
      return apply_mute_locked(d, a.mElement, *muted != 0, pending);
    }
    default:
      return kAudioHardwareIllegalOperationError;
  }
}

// Calls out only while mutex_ is free: the external list is fetched before the lock is taken, and
// reformatting and delivery follow once it is released.
OSStatus AudioSystemModel::set(AudioObjectID id, const Address& a, const Qualifier& q,
                               std::span<const std::uint8_t> data, bool hw) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    external = external_;
  }
  if (external && external->owns(id)) {
    if (auto failure = take_external_failure(external, id, a.mSelector, FailureOp::set)) return *failure;
    return external->set(id, external_address(a, hw), q, data);
  }
  auto devices = external_device_ids();
  Pending pending;
  std::optional<std::pair<std::shared_ptr<DeviceIo>, double>> reformat;
  OSStatus status;
  {
    std::lock_guard lock(mutex_);
    status = set_locked(id, a, data, hw, pending, devices, reformat);
  }
  // Done ahead of deliver(), so a listener that reacts to the new rate finds DeviceIo already
  // using it. The 0 keeps the buffer size.
  if (reformat) reformat->first->set_format(reformat->second, 0);
  deliver(pending);
  return status;
}

// ---- scripting ----

void AudioSystemModel::fix_defaults_locked(const std::vector<AudioObjectID>& external_devices, Pending& pending) {
  // Replaces a default that can no longer be used. The caller holds mutex_ and must pass the full
  // list of external devices, because an external default missing from it counts as gone.
  auto usable = [&](AudioObjectID id) {
    if (Device* d = find_device_locked(id); d != nullptr && d->id == id) {
      return d->config.can_be_default && d->config.channels > 0 && is_alive_locked(*d);
    }
    return std::find(external_devices.begin(), external_devices.end(), id) != external_devices.end();
  };
  // The fallback is the first usable device of the model's own, in list order. External devices
  // can stay the default but are not picked here, and if nothing is usable the default becomes the
  // unknown object.
  AudioObjectID fallback = kAudioObjectUnknown;
  for (auto& d : devices_) {
    if (d->config.can_be_default && d->config.channels > 0 && is_alive_locked(*d)) {
      fallback = d->id;
      break;
    }
  }
  // The two slots are examined separately, so one may be replaced while the other stays.
  for (auto* slot : {&default_output_, &default_system_output_}) {
    if (usable(*slot)) continue;
    // Happens when the default is already unknown and there is still nothing to use; it avoids a
    // notification without a change.
    if (*slot == fallback) continue;
    *slot = fallback;
    const auto selector = slot == &default_output_ ? kAudioHardwarePropertyDefaultOutputDevice
                                                   : kAudioHardwarePropertyDefaultSystemOutputDevice;
    pending.push_back({kAudioObjectSystemObject, {{selector, kGlobal, 0}}});
  }
}

// Refuses an empty UID and one that is already present among the own devices. On success the new
// object id is returned, after the listeners have been told.
std::expected<AudioObjectID, std::string> AudioSystemModel::add_device(const DeviceConfig& config) {
  if (config.uid.empty()) return std::unexpected("a device needs a uid");
  auto external = external_device_ids();
  Pending pending;
  AudioObjectID id;
  {
    std::lock_guard lock(mutex_);
    if (find_device_locked(config.uid) != nullptr) return std::unexpected("device " + config.uid + " exists");
    // A device that is added counts as plugged in, so the configuration saved for its UID is
    // dropped and plug_back() no longer offers it.
    unplugged_.erase(config.uid);
    // Must come before the calls below, as they look the device up in devices_.
    devices_.push_back(make_device_locked(config, pending));
    id = devices_.back()->id;
    pending.push_back({kAudioObjectSystemObject,
                       {{kAudioHardwarePropertyDevices, kGlobal, 0}, {kAudioObjectPropertyOwnedObjects, kGlobal, 0}}});
    // A device that is not alive yet is skipped here and takes over later, in timer_loop() or
    // set_ready_after().
    if (config.becomes_default_when_added && config.can_be_default && config.channels > 0 &&
        is_alive_locked(*devices_.back())) {
      set_default_locked(kAudioHardwarePropertyDefaultOutputDevice, id, external, pending);
      set_default_locked(kAudioHardwarePropertyDefaultSystemOutputDevice, id, external, pending);
    }
    // Also gives the system a default if it had none until this device arrived.
    fix_defaults_locked(external, pending);
  }
  deliver(pending);
  return id;
}

// The device leaves devices_ before the defaults are repaired, so it cannot be chosen as its own
// replacement. Its state is kept in unplugged_ for plug_back().
std::expected<void, std::string> AudioSystemModel::remove_device(const std::string& uid) {
  auto external = external_device_ids();
  Pending pending;
  // Declared outside the locked block, so the Device is still there for the shutdown that follows
  // it.
  std::unique_ptr<Device> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](auto& d) { return d->config.uid == uid; });
    if (it == devices_.end()) return std::unexpected("no device " + uid);
    removed = std::move(*it);
    devices_.erase(it);
    unplugged_[uid] = current_config_locked(*removed);
    pending.push_back({removed->id, {{kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}}});
    pending.push_back({kAudioObjectSystemObject,
                       {{kAudioHardwarePropertyDevices, kGlobal, 0}, {kAudioObjectPropertyOwnedObjects, kGlobal, 0}}});
    fix_defaults_locked(external, pending);
  }
  // Sources still playing to it are told and dropped (queues stop calling back).
  removed->io->shutdown();
  // The shutdown above has already reported the end of running, if the device was running, so
  // listeners hear that before they hear that it is gone.
  deliver(pending);
  return {};
}

// Rate and buffer size come from the live state, so changes made since the device was added
// survive unplugging. ready_after_ms stays as configured, so the delay starts over when the device
// returns.
DeviceConfig AudioSystemModel::current_config_locked(const Device& d) const {
  DeviceConfig config = d.config;
  config.nominal_rate = d.rate;
  config.buffer_frames = d.buffer_frames;
  config.volume =
      d.config.master_volume ? d.master_volume : (d.channel_volume.empty() ? d.virtual_main : d.channel_volume[0]);
  config.muted = d.config.master_mute ? d.master_mute : (!d.channel_mute.empty() && d.channel_mute[0]);
  return config;
}

// If the removal fails, nothing is plugged in. The device gets new object ids, and ids held from
// before no longer lead to it.
std::expected<AudioObjectID, std::string> AudioSystemModel::replug_device(const std::string& uid) {
  if (auto r = remove_device(uid); !r) return std::unexpected(r.error());
  // It comes back in the state it was unplugged in.
  return plug_back(uid);
}

// Works only for a UID that was removed earlier and has not been added again since.
std::expected<AudioObjectID, std::string> AudioSystemModel::plug_back(const std::string& uid) {
  DeviceConfig config;
  {
    std::lock_guard lock(mutex_);
    if (find_device_locked(uid) != nullptr) return std::unexpected("device " + uid + " is plugged in");
    auto it = unplugged_.find(uid);
    if (it == unplugged_.end()) return std::unexpected("no removed device " + uid);
    // A copy is needed, because add_device() takes the lock again and erases the stored entry.
    config = it->second;
  }
  return add_device(config);
}

// Sets both the default and the system default. The UID may belong to an external device, since
// device_id() asks external_ when it finds none of its own.
std::expected<void, std::string> AudioSystemModel::set_default_output(const std::string& uid) {
  const AudioObjectID id = device_id(uid);
  if (id == kAudioObjectUnknown) return std::unexpected("no device " + uid);
  auto external = external_device_ids();
  Pending pending;
  OSStatus status;
  {
    std::lock_guard lock(mutex_);
    status = set_default_locked(kAudioHardwarePropertyDefaultOutputDevice, id, external, pending);
    // The second slot is tried only if the first accepted the device, so a refused device changes
    // neither.
    if (status == kAudioHardwareNoError) {
      status = set_default_locked(kAudioHardwarePropertyDefaultSystemOutputDevice, id, external, pending);
    }
  }
  deliver(pending);
  if (status != kAudioHardwareNoError) return std::unexpected("device " + uid + " cannot be the default now");
  return {};
}

// Works directly on the model, so unlike a property write it succeeds while the device is not
// ready and uses up no injected failure.
std::expected<void, std::string> AudioSystemModel::set_volume(const std::string& uid, UInt32 element, float volume) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    Device* d = find_device_locked(uid);
    if (d == nullptr) return std::unexpected("no device " + uid);
    // This test is what keeps the element within the channel array when apply_volume_locked() uses
    // it as an index.
    const bool exists =
        element == 0 ? d->config.master_volume : (d->config.channel_volume && element <= d->config.channels);
    if (!exists) return std::unexpected("device " + uid + " has no volume element " + std::to_string(element));
    apply_volume_locked(*d, element, volume, pending);
  }
  deliver(pending);
  return {};
}

std::expected<void, std::string> AudioSystemModel::set_virtual_main_volume(const std::string& uid, float volume) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    Device* d = find_device_locked(uid);
    if (d == nullptr) return std::unexpected("no device " + uid);
    if (apply_virtual_main_locked(*d, volume, pending) != kAudioHardwareNoError) {
      return std::unexpected("device " + uid + " has no virtual main volume");
    }
  }
  deliver(pending);
  return {};
}

// Follows set_volume(): readiness is not required, and the element is checked here because
// apply_mute_locked() indexes with it.
std::expected<void, std::string> AudioSystemModel::set_mute(const std::string& uid, UInt32 element, bool muted) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    Device* d = find_device_locked(uid);
    if (d == nullptr) return std::unexpected("no device " + uid);
    const bool exists =
        element == 0 ? d->config.master_mute : (d->config.channel_mute && element <= d->config.channels);
    if (!exists) return std::unexpected("device " + uid + " has no mute element " + std::to_string(element));
    apply_mute_locked(*d, element, muted, pending);
  }
  deliver(pending);
  return {};
}

// Allowed before the device is ready. The rate is matched as in a property write, so the value
// stored can differ slightly from the one asked for.
std::expected<void, std::string> AudioSystemModel::set_nominal_rate(const std::string& uid, double rate) {
  Pending pending;
  std::optional<std::pair<std::shared_ptr<DeviceIo>, double>> reformat;
  {
    std::lock_guard lock(mutex_);
    Device* d = find_device_locked(uid);
    if (d == nullptr) return std::unexpected("no device " + uid);
    if (apply_rate_locked(*d, rate, pending, reformat) != kAudioHardwareNoError) {
      return std::unexpected("device " + uid + " does not support " + std::to_string(rate) + " Hz");
    }
  }
  // In the same order as in set(): first the audio thread, then the listeners.
  if (reformat) reformat->first->set_format(reformat->second, 0);
  deliver(pending);
  return {};
}

// A negative time means never ready, 0 means ready now, and a positive one starts a new delay even
// for a device that was ready, which makes it drop out until then.
std::expected<void, std::string> AudioSystemModel::set_ready_after(const std::string& uid, std::int64_t ms) {
  auto external = external_device_ids();
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    Device* d = find_device_locked(uid);
    if (d == nullptr) return std::unexpected("no device " + uid);
    const bool was_ready = is_ready_locked(*d);
    d->never_ready = ms < 0;
    // Cleared first, so that with 0 no old deadline remains to hold the device back.
    d->ready_at.reset();
    if (ms > 0) d->ready_at = Clock::now() + std::chrono::milliseconds(ms);
    const bool ready = is_ready_locked(*d);
    // What changes now is announced below, so the timer is left with only the later change to
    // ready.
    d->ready_announced = ready;
    // Only a real change is announced: a new delay for a device that was already waiting tells
    // listeners nothing.
    if (was_ready != ready) {
      pending.push_back({d->id,
                         {{kAudioDevicePropertyDeviceIsAlive, kGlobal, 0},
                          {kAudioDevicePropertyActualSampleRate, kGlobal, 0},
                          {kAudioDevicePropertyStreamFormat, kOutput, 0}}});
      if (ready && d->config.becomes_default_when_added) {
        set_default_locked(kAudioHardwarePropertyDefaultOutputDevice, d->id, external, pending);
        set_default_locked(kAudioHardwarePropertyDefaultSystemOutputDevice, d->id, external, pending);
      }
    }
    if (!ready) {
      // A default device that stops being usable is replaced.
      fix_defaults_locked(external, pending);
    }
  }
  // The timer may be sleeping until the old deadline, or without one, and has to work out its wait
  // again.
  timer_wake_.notify_all();
  deliver(pending);
  return {};
}

// Holds mutex_ except while it waits or delivers. Each pass announces the devices whose time has
// come and finds the earliest deadline among the others; with no deadline left it sleeps until it
// is notified.
void AudioSystemModel::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    Pending pending;
    const auto now = Clock::now();
    for (auto& d : devices_) {
      // Set before the notification goes out, ready_announced keeps a device from being reported
      // again on the next pass.
      if (d->ready_announced || d->never_ready || !d->ready_at) continue;
      if (now >= *d->ready_at) {
        d->ready_announced = true;
        pending.push_back({d->id,
                           {{kAudioDevicePropertyDeviceIsAlive, kGlobal, 0},
                            {kAudioDevicePropertyActualSampleRate, kGlobal, 0},
                            {kAudioDevicePropertyStreamFormat, kOutput, 0}}});
        pending.push_back({d->stream_id, {{kAudioStreamPropertyVirtualFormat, kGlobal, 0}}});
        // Headphones that connect late take over when they are ready.
        if (d->config.becomes_default_when_added) {
          // The empty list will do, because the device is one of the model's own and is found
          // without it.
          set_default_locked(kAudioHardwarePropertyDefaultOutputDevice, d->id, {}, pending);
          set_default_locked(kAudioHardwarePropertyDefaultSystemOutputDevice, d->id, {}, pending);
        }
      } else if (!next || *d->ready_at < *next) {
        next = d->ready_at;
      }
    }
    if (!pending.empty()) {
      // Delivery needs mutex_ free, so devices_ may have changed by the time it is taken again.
      // The loop therefore starts over instead of waiting on the deadline it had found.
      lock.unlock();
      deliver(pending);
      lock.lock();
      continue;
    }
    // No predicate is needed: a wake-up without cause only leads to another scan and another wait.
    if (next)
      timer_wake_.wait_until(lock, *next);
    else
      timer_wake_.wait(lock);
  }
}

void AudioSystemModel::inject_failure(const FailureSpec& failure) {
  std::lock_guard lock(mutex_);
  // A count of 0 is dropped, since the lookup would otherwise treat it like a negative one and
  // never use it up.
  if (failure.count != 0) failures_.push_back(failure);
}

void AudioSystemModel::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Remembers the state for devices added later as well. Pausing only sets an atomic flag, so
// holding mutex_ meanwhile causes no wait for the audio threads.
void AudioSystemModel::set_sleeping(bool sleeping) {
  std::lock_guard lock(mutex_);
  sleeping_ = sleeping;
  for (auto& d : devices_) d->io->set_paused(sleeping);
}

bool AudioSystemModel::sleeping() const {
  std::lock_guard lock(mutex_);
  return sleeping_;
}

// To be called after the external side has updated its own list, because that list is fetched
// again here and decides whether an external default is still valid. The removed ids serve only
// for the notifications.
void AudioSystemModel::external_devices_changed(const std::vector<AudioObjectID>& added,
                                                const std::vector<AudioObjectID>& removed) {
  auto external = external_device_ids();
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    for (AudioObjectID id : removed) pending.push_back({id, {{kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}}});
    if (!added.empty() || !removed.empty()) {
      pending.push_back(
          {kAudioObjectSystemObject,
           {{kAudioHardwarePropertyDevices, kGlobal, 0}, {kAudioObjectPropertyOwnedObjects, kGlobal, 0}}});
    }
    // If an external default has disappeared, the first usable own device takes its place.
    fix_defaults_locked(external, pending);
  }
  deliver(pending);
}

// Optional values are filled in only for controls the device has, which summary_to_json() then
// shows as a value or null.
DeviceSummary AudioSystemModel::summarize_locked(const Device& d) const {
  DeviceSummary s;
  s.id = d.id;
  s.stream_id = d.stream_id;
  s.uid = d.config.uid;
  s.name = d.config.name;
  s.manufacturer = d.config.manufacturer;
  s.transport = d.config.transport;
  s.channels = d.config.channels;
  s.nominal_rate = d.rate;
  s.buffer_frames = d.buffer_frames;
  s.alive = is_alive_locked(d);
  s.ready = is_ready_locked(d);
  s.running = d.io->running();
  s.is_default = default_output_ == d.id;
  s.is_default_system = default_system_output_ == d.id;
  if (d.config.master_volume) s.master_volume = d.master_volume;
  if (d.config.channel_volume) s.channel_volumes = d.channel_volume;
  // Reported only if it is the device's sole volume control; otherwise it is derived from the
  // master or the channels, which are listed already.
  if (d.config.virtual_main_volume && !d.config.master_volume && !d.config.channel_volume) {
    s.virtual_main_volume = d.virtual_main;
  }
  if (d.config.master_mute) s.master_mute = d.master_mute;
  if (d.config.channel_mute) {
    for (char m : d.channel_mute) s.channel_mutes.push_back(m != 0);
  }
  return s;
}

std::vector<DeviceSummary> AudioSystemModel::devices() {
  std::lock_guard lock(mutex_);
  std::vector<DeviceSummary> list;
  for (auto& d : devices_) list.push_back(summarize_locked(*d));
  return list;
}

std::optional<DeviceSummary> AudioSystemModel::device(const std::string& uid) {
  std::lock_guard lock(mutex_);
  if (Device* d = find_device_locked(uid)) return summarize_locked(*d);
  return std::nullopt;
}

// Own devices win over external ones with the same UID. The external side is asked once mutex_ is
// released, and without it an unknown UID gives the unknown object.
AudioObjectID AudioSystemModel::device_id(const std::string& uid) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    if (Device* d = find_device_locked(uid)) return d->id;
    external = external_;
  }
  return external ? external->translate_uid(uid) : kAudioObjectUnknown;
}

// Answers for devices only among its own objects: the id of one of its streams does not return the
// device's UID.
std::optional<std::string> AudioSystemModel::uid_of(AudioObjectID id) {
  ExternalObjects* external;
  {
    std::lock_guard lock(mutex_);
    if (Device* d = find_device_locked(id); d != nullptr && d->id == id) return d->config.uid;
    external = external_;
  }
  if (external && external->owns(id)) return external->device_uid(id);
  return std::nullopt;
}

// May be the id of an external device, or the unknown object when nothing is usable.
AudioObjectID AudioSystemModel::default_output() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

// Covers own devices only and gives null for others. The pointer stays valid after the device is
// removed, but attach() then returns false.
std::shared_ptr<DeviceIo> AudioSystemModel::device_io(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Device* d = find_device_locked(uid);
  return d ? d->io : nullptr;
}

// A stream's id gives null here, although find_device_locked() finds its device.
std::shared_ptr<DeviceIo> AudioSystemModel::device_io(AudioObjectID id) {
  std::lock_guard lock(mutex_);
  Device* d = find_device_locked(id);
  return d && d->id == id ? d->io : nullptr;
}

}  // namespace platform::hal
