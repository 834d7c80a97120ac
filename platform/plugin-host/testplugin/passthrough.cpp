// PassThrough.driver: a minimal audio-server plug-in for testing hosts.
//
// Objects: 1 the plug-in, 2 one output device (UID "platform.passthrough"),
// 3 its output stream (interleaved float32 stereo). ProcessOutput leaves each
// client's audio as it is; WriteMix hands the device mix to a sink: when the
// environment variable PLATFORM_PASSTHROUGH_MIX_RING names an existing
// stereo stream ring (platform_audio_util) at Initialize or at the first
// StartIO, every mix is written into it (frames that do not fit are dropped).
//
// The device's time line is its own: zero time stamps every buffer-size
// frames at the nominal rate, anchored at the first StartIO and again after
// a rate change (which raises the seed). Custom property 'ptst' on the device
// reports counters for tests (PassThroughStats below).

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/audio_server_plugin.h"
#include "platform/core_foundation.h"
#include "platform/mach_time.h"
#include "platform_audio_util/stream_ring.hpp"

namespace {

constexpr AudioObjectID kPlugIn = 1;
constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kStream = 3;
constexpr UInt32 kChannels = 2;
// The one list behind both the advertised rates and formats and the check in set_property_data(),
// so a rate added here is offered and accepted together.
constexpr Float64 kRates[] = {44100.0, 48000.0, 96000.0};
constexpr const char* kDeviceUID = "platform.passthrough";
constexpr AudioObjectPropertySelector kStatsSelector = FourCC("ptst");

// Copied out as raw bytes, 32 in all, so a reader must use this same layout of four UInt64 fields.
struct PassThroughStats {
  UInt64 io_count;  // StartIO calls not yet matched by StopIO
  UInt64 process_output_calls;
  UInt64 write_mix_calls;
  UInt64 clients;  // registered by AddDeviceClient
};

// Control calls change this under the mutex, while the IO calls get_zero_time_stamp() and
// do_io_operation() read only the atomics and so never wait for a control call.
struct State {
  std::mutex mutex;  // control operations
  // Set by initialize() and used by set_property_data() to announce a rate change.
  AudioServerPlugInHostRef host = nullptr;
  std::set<UInt32> clients;  // under mutex
  UInt32 io_count = 0;       // under mutex
  // Copy of io_count that describe() can read for DeviceIsRunning without taking the mutex.
  std::atomic<UInt32> io_count_seen{0};
  std::atomic<Float64> rate{48000.0};
  // Both the buffer size and the zero time stamp period. Nothing here stores to it, in line with
  // the fixed 512 to 512 range that describe() reports.
  std::atomic<UInt32> buffer_frames{512};
  // Host time of sample 0 on the device's time line; 0 means that IO has not started and no rate
  // change has set it.
  std::atomic<UInt64> anchor{0};
  // Raised when the time line restarts, so that a host comparing seeds drops its old anchor.
  std::atomic<UInt64> seed{1};
  std::atomic<UInt64> process_output_calls{0};
  std::atomic<UInt64> write_mix_calls{0};
  // Once set it is neither replaced nor freed, so the IO side can use the pointer without holding
  // a lock.
  std::atomic<platform::audio_util::StreamRing*> sink{nullptr};
};

State& state() {
  static auto* s = new State;  // lives as long as the process, like the plug-in
  return *s;
}

// Opens the mix sink named by the environment, once (caller holds mutex).
void attach_sink_locked() {
  // Makes repeated calls cheap: initialize() tries first, and each start from idle tries again, so
  // a ring created after the plug-in was loaded is still found.
  if (state().sink.load() != nullptr) return;
  const char* name = std::getenv("PLATFORM_PASSTHROUGH_MIX_RING");
  if (name == nullptr || *name == '\0') return;
  auto ring = platform::audio_util::StreamRing::attach(name);
  // do_io_operation() passes interleaved stereo frames, so a ring with another channel count is
  // refused and the sink stays null.
  if (!ring || ring->channels() != kChannels) return;
  // The release store pairs with the acquire load in do_io_operation(), so the IO thread sees a
  // fully built ring.
  state().sink.store(new platform::audio_util::StreamRing(std::move(*ring)), std::memory_order_release);
}

// Parses the text into a temporary CFUUID and compares the two. The caller keeps ownership of
// `uuid`; the objects created here are released before returning. A null `uuid`, or text that does
// not parse, compares as unequal.
bool uuid_equals(CFUUIDRef uuid, const char* text) {
  if (uuid == nullptr) return false;
  CFStringRef string = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  CFUUIDRef expected = CFUUIDCreateFromString(nullptr, string);
  const bool equal = expected != nullptr && CFEqual(uuid, expected);
  if (expected != nullptr) CFRelease(expected);
  CFRelease(string);
  return equal;
}

bool uuid_bytes_equal(const CFUUIDBytes& bytes, const char* text) {
  CFUUIDRef uuid = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  const bool equal = uuid_equals(uuid, text);
  if (uuid != nullptr) CFRelease(uuid);
  return equal;
}

// Packed interleaved floats: 2 channels of 4 bytes make 8 bytes per frame, and for linear PCM a
// packet is one frame.
AudioStreamBasicDescription stream_format(Float64 rate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mBytesPerPacket = kChannels * sizeof(float);
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = kChannels * sizeof(float);
  f.mChannelsPerFrame = kChannels;
  f.mBitsPerChannel = 32;
  return f;
}

// One property value, computed into a small buffer. Strings are created only
// when the value is really read (`for_read`), so size queries leak nothing.
struct Value {
  alignas(8) unsigned char bytes[256];
  // Stays 0 until something is set, so a case that sets nothing reports an empty list.
  UInt32 size = 0;
  template <class T>
  void set(const T& v) {
    static_assert(sizeof(T) <= sizeof(bytes));
    std::memcpy(bytes, &v, sizeof(T));
    size = sizeof(T);
  }
  template <class T>
  void append(const T& v) {
    // There is no bounds check here, so the total must stay within 256 bytes. The largest list,
    // three ranged stream descriptions of 56 bytes, takes 168.
    std::memcpy(bytes + size, &v, sizeof(T));
    size += sizeof(T);
  }
  void string(const char* text, bool for_read) {
    // A size query stores a null reference, which has the same size as a real one. When read, the
    // created string passes to whoever receives the value.
    CFStringRef s = for_read ? CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8) : nullptr;
    set(s);
  }
};

// The single source for whether a property exists, how big it is and what it holds; the property
// calls below all come here. `v` has meaning only when the result is 0. The stats selector takes
// the mutex, so callers must not hold it.
OSStatus describe(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qualifier_size,
                  const void* qualifier, Value& v, bool for_read) {
  State& st = state();
  const bool input_scope = a.mScope == kAudioObjectPropertyScopeInput;
  switch (object) {
    case kPlugIn:
      switch (a.mSelector) {
        case kAudioObjectPropertyBaseClass:
          v.set(kAudioObjectClassID);
          return 0;
        case kAudioObjectPropertyClass:
          v.set(kAudioPlugInClassID);
          return 0;
        case kAudioObjectPropertyOwner:
          v.set(kAudioObjectUnknown);
          return 0;
        case kAudioObjectPropertyManufacturer:
          v.string("Platform", for_read);
          return 0;
        case kAudioObjectPropertyOwnedObjects:
        case kAudioPlugInPropertyDeviceList:
          v.set(kDevice);
          return 0;
        case kAudioPlugInPropertyBoxList:
          v.size = 0;
          return 0;
        case kAudioPlugInPropertyTranslateUIDToDevice: {
          // The UID to look up arrives in the qualifier as a CFStringRef. A null string is
          // accepted and yields kAudioObjectUnknown, which lets callers ask for the size without a
          // real UID.
          if (qualifier == nullptr || qualifier_size < sizeof(CFStringRef)) return kAudioHardwareIllegalOperationError;
          CFStringRef uid = *static_cast<const CFStringRef*>(qualifier);
          const char* text = uid ? CFStringGetCStringPtr(uid, kCFStringEncodingUTF8) : nullptr;
          v.set(text != nullptr && std::string_view(text) == kDeviceUID ? kDevice : kAudioObjectUnknown);
          return 0;
        }
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    case kDevice:
      switch (a.mSelector) {
        case kAudioObjectPropertyBaseClass:
          v.set(kAudioObjectClassID);
          return 0;
        case kAudioObjectPropertyClass:
          v.set(kAudioDeviceClassID);
          return 0;
        case kAudioObjectPropertyOwner:
          v.set(kPlugIn);
          return 0;
        case kAudioObjectPropertyName:
          v.string("PassThrough", for_read);
          return 0;
        case kAudioObjectPropertyManufacturer:
          v.string("Platform", for_read);
          return 0;
        case kAudioDevicePropertyDeviceUID:
          v.string(kDeviceUID, for_read);
          return 0;
        case kAudioDevicePropertyModelUID:
          v.string("platform.passthrough.model", for_read);
          return 0;
        case kAudioDevicePropertyTransportType:
          v.set(kAudioDeviceTransportTypeVirtual);
          return 0;
        case kAudioDevicePropertyClockDomain:
          v.set(UInt32(0));
          return 0;
        case kAudioDevicePropertyDeviceIsAlive:
          v.set(UInt32(1));
          return 0;
        case kAudioDevicePropertyDeviceIsRunning:
          v.set(UInt32(st.io_count_seen.load() > 0));
          return 0;
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
          v.set(UInt32(1));
          return 0;
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
          v.set(UInt32(0));
          return 0;
        case kAudioDevicePropertyIsHidden:
          v.set(UInt32(0));
          return 0;
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
          v.set(UInt32(0));
          return 0;
        case kAudioObjectPropertyOwnedObjects:
        case kAudioDevicePropertyStreams:
          // The device has no input side: for the input scope the size stays 0, an empty list
          // rather than an error.
          if (!input_scope) v.set(kStream);
          return 0;
        case kAudioObjectPropertyControlList:
          v.size = 0;
          return 0;
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyActualSampleRate:
          v.set(st.rate.load());
          return 0;
        case kAudioDevicePropertyAvailableNominalSampleRates:
          // Each rate becomes a range whose minimum equals its maximum, so 48000 is offered as a
          // single value and nothing between the rates is.
          for (Float64 r : kRates) v.append(AudioValueRange{r, r});
          return 0;
        case kAudioDevicePropertyBufferFrameSize:
        case kAudioDevicePropertyZeroTimeStampPeriod:
          v.set(st.buffer_frames.load());
          return 0;
        case kAudioDevicePropertyBufferFrameSizeRange:
          v.set(AudioValueRange{512.0, 512.0});
          return 0;
        case kAudioDevicePropertyPreferredChannelsForStereo:
          v.append(UInt32(1));
          v.append(UInt32(2));
          return 0;
        case kAudioDevicePropertyStreamConfiguration: {
          AudioBufferList list{};
          // For the input scope the buffer count is 0, but the value keeps the full size of an
          // AudioBufferList with one entry.
          list.mNumberBuffers = input_scope ? 0 : 1;
          list.mBuffers[0].mNumberChannels = input_scope ? 0 : kChannels;
          v.set(list);
          return 0;
        }
        case kStatsSelector: {
          // The mutex makes io_count and the number of clients belong to the same moment. The two
          // call counters are atomics that the IO thread may raise meanwhile.
          std::lock_guard lock(st.mutex);
          v.set(PassThroughStats{st.io_count, st.process_output_calls.load(), st.write_mix_calls.load(),
                                 st.clients.size()});
          return 0;
        }
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    case kStream:
      switch (a.mSelector) {
        case kAudioObjectPropertyBaseClass:
          v.set(kAudioObjectClassID);
          return 0;
        case kAudioObjectPropertyClass:
          v.set(kAudioStreamClassID);
          return 0;
        case kAudioObjectPropertyOwner:
          v.set(kDevice);
          return 0;
        case kAudioStreamPropertyIsActive:
          v.set(UInt32(1));
          return 0;
        case kAudioStreamPropertyDirection:
          v.set(UInt32(0));
          return 0;
        case kAudioStreamPropertyTerminalType:
          v.set(kAudioStreamTerminalTypeSpeaker);
          return 0;
        case kAudioStreamPropertyStartingChannel:
          v.set(UInt32(1));
          return 0;
        case kAudioStreamPropertyLatency:
          v.set(UInt32(0));
          return 0;
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
          v.set(stream_format(st.rate.load()));
          return 0;
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
          for (Float64 r : kRates) v.append(AudioStreamRangedDescription{stream_format(r), {r, r}});
          return 0;
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    default:
      return kAudioHardwareBadObjectError;
  }
}

// ---- the driver interface ----

ULONG add_ref(void*) { return 1; }
// The interface is a static object that is never freed, so there is nothing to count and a release
// destroys nothing.
ULONG release(void*) { return 1; }
// Declared ahead because g_interface needs its address, while its body needs g_driver, which is
// defined after the table.
HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out);

OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  if (host == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(state().mutex);
  state().host = host;
  attach_sink_locked();
  return 0;
}

OSStatus create_device(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                       AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus destroy_device(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

OSStatus add_device_client(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo* info) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  if (info == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(state().mutex);
  // A set, so adding the same id twice succeeds and is counted once.
  state().clients.insert(info->mClientID);
  return 0;
}

OSStatus remove_device_client(AudioServerPlugInDriverRef, AudioObjectID device,
                              const AudioServerPlugInClientInfo* info) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  if (info == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(state().mutex);
  // erase() returns how many ids it removed, so removing a client that was not registered is an
  // error.
  return state().clients.erase(info->mClientID) == 1 ? 0 : kAudioHardwareIllegalOperationError;
}

OSStatus configuration_change(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnsupportedOperationError;
}

Boolean has_property(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                     const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return 0;
  Value v;
  // A null string stands in as the qualifier, so the UID translation property is found to exist
  // without a UID to look up.
  const CFStringRef none = nullptr;
  return describe(object, *address, sizeof(none), &none, v, false) == 0;
}

OSStatus is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                              const AudioObjectPropertyAddress* address, Boolean* out) {
  if (address == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  // An unknown property is an error, not "not settable". Among the known ones only the device's
  // nominal sample rate can be set.
  if (!has_property(driver, object, pid, address)) return kAudioHardwareUnknownPropertyError;
  *out = object == kDevice && address->mSelector == kAudioDevicePropertyNominalSampleRate;
  return 0;
}

OSStatus get_property_data_size(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                                UInt32* out) {
  if (address == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  Value v;
  const CFStringRef none = nullptr;
  // The size of a translation result does not depend on the UID, so a null string replaces
  // whatever qualifier came in, even a missing one.
  const bool translate = object == kPlugIn && address->mSelector == kAudioPlugInPropertyTranslateUIDToDevice;
  OSStatus s = translate ? describe(object, *address, sizeof(none), &none, v, false)
                         : describe(object, *address, qualifier_size, qualifier, v, false);
  if (s == 0) *out = v.size;
  return s;
}

// Works in two passes. The probe finds errors and the size without creating any string, so a
// buffer that is too small is refused before there is an object that nobody would release. The
// second pass computes the real value.
OSStatus get_property_data(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                           UInt32 data_size, UInt32* out_size, void* out) {
  if (address == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  Value probe;
  const CFStringRef none = nullptr;
  // Only the translation reads its qualifier, so the caller's one is passed on for that property
  // and a null string for the others.
  const bool translate = object == kPlugIn && address->mSelector == kAudioPlugInPropertyTranslateUIDToDevice;
  OSStatus s = describe(object, *address, translate ? qualifier_size : sizeof(none), translate ? qualifier : &none,
                        probe, false);
  if (s != 0) return s;
  if (data_size < probe.size) return kAudioHardwareBadPropertySizeError;
  Value v;
  s = describe(object, *address, qualifier_size, translate ? qualifier : &none, v, true);
  if (s != 0) return s;
  // Copies the value's own size, not data_size, so the rest of a larger buffer is left untouched.
  std::memcpy(out, v.bytes, v.size);
  if (out_size != nullptr) *out_size = v.size;
  return 0;
}

OSStatus set_property_data(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 size,
                           const void* data) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  if (object != kDevice || address->mSelector != kAudioDevicePropertyNominalSampleRate)
    return object > kStream ? kAudioHardwareBadObjectError : kAudioHardwareUnknownPropertyError;
  if (data == nullptr || size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
  Float64 rate;
  // Copied bytewise, so the caller's data need not be aligned for a Float64.
  std::memcpy(&rate, data, sizeof(rate));
  bool supported = false;
  // Exact comparison is enough, as the rates are whole numbers that a Float64 holds exactly.
  for (Float64 r : kRates) supported = supported || r == rate;
  if (!supported) return kAudioDeviceUnsupportedFormatError;
  AudioServerPlugInHostRef host;
  {
    std::lock_guard lock(state().mutex);
    // Setting the current rate again keeps the time line and sends no notification.
    if (state().rate.load() == rate) return 0;
    state().rate.store(rate);
    // The new rate starts a new time line at sample 0. The raised seed is what makes a host's
    // refresh() in io_thread_main() report a restart and work out its next cycle again.
    state().anchor.store(mach_absolute_time());
    state().seed.fetch_add(1);
    host = state().host;
  }
  // The lock is already released: the host may answer the notification by calling back into the
  // plug-in, and the mutex is not recursive.
  if (host != nullptr) {
    const AudioObjectPropertyAddress changed[] = {
        {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    };
    host->PropertiesChanged(host, kDevice, 2, changed);
  }
  return 0;
}

OSStatus start_io(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  std::lock_guard lock(state().mutex);
  // Only the change from 0 to 1 sets the anchor. A second client joining a running device leaves
  // the time line alone, so the first one hears no jump. After a full stop the next start anchors
  // anew.
  if (state().io_count++ == 0) {
    state().anchor.store(mach_absolute_time());
    attach_sink_locked();
  }
  state().io_count_seen.store(state().io_count);
  return 0;
}

OSStatus stop_io(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  std::lock_guard lock(state().mutex);
  // Checked before the decrement, as the unsigned count would wrap below 0.
  if (state().io_count == 0) return kAudioHardwareNotRunningError;
  state().io_count_seen.store(--state().io_count);
  return 0;
}

OSStatus get_zero_time_stamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* sample_time,
                             UInt64* host_time, UInt64* seed) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  State& st = state();
  const UInt64 anchor = st.anchor.load();
  const UInt32 period = st.buffer_frames.load();
  const double period_ns = double(period) * 1e9 / st.rate.load();
  const UInt64 now = mach_absolute_time();
  // A `now` read just before the anchor moved would wrap when subtracted, so it counts as period
  // 0.
  const double periods = anchor == 0 || now < anchor ? 0.0 : std::floor(double(now - anchor) / period_ns);
  if (sample_time != nullptr) *sample_time = periods * period;
  // With no anchor yet the host time is 0, which io_thread_main() takes as "no stamp" and runs on
  // its own clock.
  if (host_time != nullptr) *host_time = anchor == 0 ? 0 : anchor + UInt64(periods * period_ns);
  if (seed != nullptr) *seed = st.seed.load();
  return 0;
}

// The answer is the same for every client. Since MixOutput is declined, the host in
// plugin_device_io.cpp sums the clients itself, and it sends no Cycle or Thread operations.
OSStatus will_do_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operation, Boolean* will,
                              Boolean* in_place) {
  const bool yes =
      operation == kAudioServerPlugInIOOperationProcessOutput || operation == kAudioServerPlugInIOOperationWriteMix;
  if (will != nullptr) *will = yes;
  if (in_place != nullptr) *in_place = 1;
  return 0;
}

// Fills both the begin and the end slot of the table, since no operation here needs preparing or
// finishing.
OSStatus begin_end_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                const AudioServerPlugInIOCycleInfo*) {
  return 0;
}

OSStatus do_io_operation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32,
                         UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo*, void* main, void*) {
  if (device != kDevice || stream != kStream) return kAudioHardwareBadObjectError;
  if (frames > 65536) return kAudioHardwareIllegalOperationError;
  State& st = state();
  switch (operation) {
    case kAudioServerPlugInIOOperationProcessOutput:
      st.process_output_calls.fetch_add(1, std::memory_order_relaxed);  // audio passes unchanged
      return 0;
    case kAudioServerPlugInIOOperationWriteMix:
      st.write_mix_calls.fetch_add(1, std::memory_order_relaxed);
      if (main != nullptr) {
        // Acquire pairs with the release in attach_sink_locked(). With no sink the mix is counted
        // and dropped.
        if (auto* sink = st.sink.load(std::memory_order_acquire)) sink->write(static_cast<const float*>(main), frames);
      }
      return 0;
    default:
      return 0;
  }
}

// Filled by position, so the order must match the struct's declaration. The functions that appear
// twice serve two slots with the same signature.
AudioServerPlugInDriverInterface g_interface = {
    nullptr,
    query_interface,
    add_ref,
    release,
    initialize,
    create_device,
    destroy_device,
    add_device_client,
    remove_device_client,
    configuration_change,
    configuration_change,
    has_property,
    is_property_settable,
    get_property_data_size,
    get_property_data,
    set_property_data,
    start_io,
    stop_io,
    get_zero_time_stamp,
    will_do_io_operation,
    begin_end_io_operation,
    do_io_operation,
    begin_end_io_operation,
};
AudioServerPlugInDriverInterface* g_interface_ptr = &g_interface;
// The host holds a pointer to a pointer to the table, as COM-style interfaces expect, hence the
// extra variable.
AudioServerPlugInDriverRef g_driver = &g_interface_ptr;

HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out) {
  if (out == nullptr || driver != g_driver) return E_NOINTERFACE;
  if (uuid_bytes_equal(uuid, kAudioServerPlugInDriverInterfaceUUIDString) ||
      uuid_bytes_equal(uuid, kIUnknownUUIDString)) {
    *out = g_driver;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace

// The entry point a host looks up by name. It returns the shared driver reference for the audio
// server plug-in type and null for another type, so each call yields the same instance and the
// same state.
extern "C" __attribute__((visibility("default"))) void* AudioServerPlugInFactory(CFAllocatorRef,
                                                                                 CFUUIDRef requested_type) {
  return uuid_equals(requested_type, kAudioServerPlugInTypeUUIDString) ? g_driver : nullptr;
}
