/*
 * Answers the host's questions about the plug-in object, its device, streams and volume and mute
 * controls, and carries out the changes it asks for. An object ID is first resolved to a kind; the
 * selector tables then say what that kind has, one function gives the size of a value, and a
 * function per kind writes it into the caller's buffer. Sizes and values are worked out separately
 * and have to be kept in step by hand. Volume, mute and format changes are stored in shared state,
 * offered to the daemon link and announced as property changes.
 */
#include "kestrella_driver/plugin/properties.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrella_driver/ipc/property_notifications.hpp"
#include "kestrella_driver/plugin/app_watcher.hpp"
#include "kestrella_driver/plugin/device.hpp"
#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::properties {
namespace {

namespace globals = state::globals;
namespace timing = state::timing;
using kestrella_core::audio::BitDepth;
using kestrella_driver_protocol::FormatChangeTrigger;

// The logger is created on the first call, which C++ makes thread-safe for a local static, and is
// shared by all later calls.
const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::properties");
  return logger;
}

// Which code is returned tells the host what went wrong: NOPE for null or short buffers, unusable
// values and writes to read-only properties, WHO for a selector the object lacks, BAD_OBJECT for
// an object that cannot be found, and BAD_FORMAT for a rate or format that is not accepted.
constexpr OSStatus NOPE = kAudioHardwareIllegalOperationError;
constexpr OSStatus WHO = kAudioHardwareUnknownPropertyError;
constexpr OSStatus BAD_OBJECT = kAudioHardwareBadObjectError;
constexpr OSStatus BAD_FORMAT = kAudioDeviceUnsupportedFormatError;

using Result = std::expected<UInt32, OSStatus>;

enum class Kind { Plugin, Device, VolumeControl, MuteControl, Stream, Missing };

// The stream record is filled in only for Kind::Stream. It is a copy, so stream_data needs no
// second lookup.
struct Target {
  Kind kind;
  device::StreamRecord stream{};
};

// The device ID comes from shared state and may be absent. Queries for the device then fall
// through the later comparisons and end as Missing, unless another ID matches.
Target choose(AudioObjectID object_id) {
  if (object_id == device::PLUGIN_OBJECT_ID) return {Kind::Plugin};
  const auto device_id = state::get_device_id();
  if (device_id && object_id == *device_id) return {Kind::Device};
  if (object_id == device::VOLUME_CONTROL_ID) return {Kind::VolumeControl};
  if (object_id == device::MUTE_CONTROL_ID) return {Kind::MuteControl};
  if (const auto stream = state::get_stream(object_id)) return {Kind::Stream, *stream};
  return {Kind::Missing};
}

// These tables decide what has_property confirms, and size_of and set_property_data refuse what is
// not in them, apart from the size of 'asrt'. The data functions have their own switches, so a new
// selector needs an entry here, a size and a data case.
constexpr std::array PLUGIN_SELECTORS = {FourCC("bcls"), FourCC("clas"), FourCC("dev#"), FourCC("box#"),
                                         FourCC("uidd"), FourCC("piid"), FourCC("rsrc")};
// In the order of the device's property list. 'asrt' is answered by the size
// and data operations but not listed.
constexpr std::array DEVICE_SELECTORS = {
    FourCC("bcls"), FourCC("clas"), FourCC("stdv"), FourCC("lnam"), FourCC("lmod"), FourCC("lmak"), FourCC("uid "),
    FourCC("muid"), FourCC("tran"), FourCC("nsrt"), FourCC("nsr#"), FourCC("fsiz"), FourCC("fsz#"), FourCC("dch2"),
    FourCC("srnd"), FourCC("livn"), FourCC("goin"), FourCC("dflt"), FourCC("sflt"), FourCC("ltnc"), FourCC("saft"),
    FourCC("clkd"), FourCC("clok"), FourCC("ring"), FourCC("stm#"), FourCC("slay"), FourCC("ctrl"), FourCC("ownd"),
    FourCC("akin"), FourCC("hidn"), FourCC("icon"), FourCC("lisa"), FourCC("lisr"), FourCC("volm"), FourCC("mute")};
constexpr std::array STREAM_SELECTORS = {FourCC("bcls"), FourCC("clas"), FourCC("stdv"), FourCC("sdir"),
                                         FourCC("term"), FourCC("schn"), FourCC("ltnc"), FourCC("sact"),
                                         FourCC("sfmt"), FourCC("pft "), FourCC("sfma"), FourCC("pfta")};
constexpr std::array VOLUME_SELECTORS = {FourCC("bcls"), FourCC("clas"), FourCC("stdv"), FourCC("cscp"),
                                         FourCC("celm"), FourCC("lcsv"), FourCC("lcdv"), FourCC("lcdr")};
constexpr std::array MUTE_SELECTORS = {FourCC("bcls"), FourCC("clas"), FourCC("stdv"),
                                       FourCC("cscp"), FourCC("celm"), FourCC("bcvl")};

template <std::size_t N>
bool contains(const std::array<UInt32, N>& list, UInt32 selector) {
  return std::find(list.begin(), list.end(), selector) != list.end();
}

bool table_has(const Target& target, AudioObjectPropertySelector selector) {
  switch (target.kind) {
    case Kind::Plugin:
      return contains(PLUGIN_SELECTORS, selector);
    case Kind::Device:
      return contains(DEVICE_SELECTORS, selector);
    case Kind::Stream:
      return contains(STREAM_SELECTORS, selector);
    case Kind::VolumeControl:
      return contains(VOLUME_SELECTORS, selector);
    case Kind::MuteControl:
      return contains(MUTE_SELECTORS, selector);
    case Kind::Missing:
      return false;
  }
  return false;
}

// ---- value builders ----

std::string fourcc_text(UInt32 code) {
  std::string text(4, ' ');
  // Takes the highest byte first, with shifts of 24, 16, 8 and 0: 0x766F6C6D becomes "volm".
  for (int i = 0; i < 4; ++i) text[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

// The rate is passed apart from the format so that the list of available formats can reuse the
// current depth and channel count with other rates.
AudioStreamBasicDescription stream_description(const timing::Format& f, double rate) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = f.bit_depth == 32 ? (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked)
                                     : (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
  // Samples take two bytes at 16 bits and four otherwise, so a stereo frame is 4 bytes at 16 bits
  // and 8 as float. A packet of linear PCM holds one frame, hence the same number for both sizes.
  const UInt32 bytes = f.bit_depth == 16 ? UInt32(f.channels) * 2 : UInt32(f.channels) * 4;
  d.mBytesPerPacket = bytes;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = bytes;
  d.mChannelsPerFrame = f.channels;
  d.mBitsPerChannel = f.bit_depth;
  d.mReserved = 0;
  return d;
}

float decibels(float volume) {
  // Written as a negated comparison so that NaN is caught along with zero and negative volumes.
  // Positive volumes are raised to at least 0.0001, which gives -80 dB, and 0.5 gives about -6 dB.
  if (!(volume > 0.0f)) return -96.0f;
  return 20.0f * std::log10(std::max(volume, 0.0001f));
}

// A buffer that is too small is refused, never filled in part. On success the result is the number
// of bytes written, which the host needs for lists. The copy is skipped for size 0 because an
// empty vector may hand in a null pointer. memcpy also makes no demand on the alignment of the
// host's buffer.
Result put_bytes(void* buffer, UInt32 buffer_size, const void* value, UInt32 size) {
  if (buffer_size < size) return std::unexpected(NOPE);
  if (size > 0) std::memcpy(buffer, value, size);
  return size;
}

// The type of the value sets the number of bytes, so callers name it where a literal or constant
// could have another type, as in put<UInt32> or put<const void*>.
template <class T>
Result put(void* buffer, UInt32 buffer_size, const T& value) {
  return put_bytes(buffer, buffer_size, &value, sizeof(T));
}

// ---- sizes ----

UInt32 channel_layout_size(std::uint8_t channels) { return channels == 2 ? 52 : 12; }

std::expected<UInt32, OSStatus> size_of(const Target& target, const AudioObjectPropertyAddress& a) {
  const UInt32 s = a.mSelector;
  // Answered ahead of the table check because 'asrt' is not listed there; the 8 bytes are one
  // Float64.
  if (target.kind == Kind::Device && s == FourCC("asrt")) return 8;
  if (!table_has(target, s)) return std::unexpected(WHO);
  switch (target.kind) {
    case Kind::Plugin:
      // Zero bytes, an empty list, while there is no device. plugin_data returns 0 in the same
      // case.
      if (s == FourCC("dev#")) return state::get_device_id() ? 4u : 0u;
      if (s == FourCC("box#")) return 0;
      if (s == FourCC("piid") || s == FourCC("rsrc")) return 8;
      return 4;
    case Kind::Device:
      if (s == FourCC("lnam") || s == FourCC("lmod") || s == FourCC("lmak") || s == FourCC("uid ") ||
          s == FourCC("muid") || s == FourCC("icon") || s == FourCC("ctrl") || s == FourCC("dch2") ||
          s == FourCC("nsrt"))
        return 8;
      // Five AudioValueRange entries of two doubles each: 5 * 16 = 80. It has to match the array
      // in device_data.
      if (s == FourCC("nsr#")) return 80;
      if (s == FourCC("fsz#")) return 16;
      // Depends on the current format: 52 bytes for two channels, a 12-byte header plus two
      // descriptions of 20 bytes, and the header alone otherwise.
      if (s == FourCC("srnd")) return channel_layout_size(timing::FORMAT_STATE.format().channels);
      if (s == FourCC("stm#")) return a.mScope == kAudioObjectPropertyScopeInput ? 0u : 4u;
      // Three object IDs, the output stream and both controls, or nothing in the input scope.
      // device_data makes the same distinction.
      if (s == FourCC("ownd")) return a.mScope == kAudioObjectPropertyScopeInput ? 0u : 12u;
      if (s == FourCC("slay")) return 24;
      // The listener selectors are in the device table so that set_property_data lets them
      // through, but they have no value to read.
      if (s == FourCC("lisa") || s == FourCC("lisr")) return std::unexpected(WHO);
      return 4;
    case Kind::Stream:
      if (s == FourCC("sfmt") || s == FourCC("pft ")) return 40;
      // Five AudioStreamRangedDescription entries: 40 bytes of format and 16 of rate range make
      // 56, and 5 * 56 = 280.
      if (s == FourCC("sfma") || s == FourCC("pfta")) return 280;
      return 4;
    case Kind::VolumeControl:
      return s == FourCC("lcdr") ? 16u : 4u;
    case Kind::MuteControl:
      return 4;
    case Kind::Missing:
      break;
  }
  return std::unexpected(BAD_OBJECT);
}

// ---- data ----

Result device_string(state::DeviceText which, void* buffer, UInt32 buffer_size) {
  const auto text = state::device_text(which);
  // BAD_OBJECT here means there is no text to give. The UID case in device_data relies on that
  // code to tell this apart from a failed write, and logs an error only for the latter.
  if (!text) return std::unexpected(BAD_OBJECT);
  const OSStatus status = write_cfstring_property(*text, buffer, buffer_size);
  if (status != 0) return std::unexpected(status);
  return 8;
}

Result plugin_data(UInt32 s, const void* qualifier, UInt32 size, void* buf) {
  if (s == FourCC("bcls")) return put<UInt32>(buf, size, kAudioObjectClassID);
  if (s == FourCC("clas")) return put<UInt32>(buf, size, kAudioPlugInClassID);
  if (s == FourCC("dev#")) {
    const auto id = state::get_device_id();
    // Success with no bytes written, which the host reads as an empty device list.
    if (!id) return 0;
    return put<UInt32>(buf, size, *id);
  }
  if (s == FourCC("box#")) return 0;
  if (s == FourCC("uidd")) {
    // The host passes the UID to look up as the qualifier, which must point to a CFStringRef; the
    // answer is the ID of the matching device.
    if (qualifier == nullptr) return std::unexpected(NOPE);
    const CFStringRef uid_ref = *static_cast<const CFStringRef*>(qualifier);
    if (uid_ref == nullptr) return std::unexpected(NOPE);
    std::string uid;
    // CFStringGetCStringPtr is only a shortcut and may return null for a perfectly good string, so
    // the copying path below is needed as well.
    if (const char* direct = CFStringGetCStringPtr(uid_ref, kCFStringEncodingUTF8)) {
      uid = direct;
    } else {
      // One byte is added for the terminator. CoreFoundation reports a size it cannot express as
      // kCFNotFound, which is -1; that would make 0 here, so the vector is given at least one
      // byte.
      const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(uid_ref), kCFStringEncodingUTF8) + 1;
      std::vector<char> text(std::size_t(std::max<CFIndex>(max, 1)));
      if (!CFStringGetCString(uid_ref, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8))
        return std::unexpected(NOPE);
      uid = text.data();
    }
    // Any result other than Equal is answered as an unknown device.
    if (state::try_match_device_uid(uid) != state::UidMatch::Equal) return std::unexpected(BAD_OBJECT);
    return put<UInt32>(buf, size, device::DEVICE_OBJECT_ID);
  }
  if (s == FourCC("piid")) {
    const OSStatus status = write_cfstring_property(device::PLUGIN_BUNDLE_ID, buf, size);
    if (status != 0) return std::unexpected(status);
    return 8;
  }
  if (s == FourCC("rsrc")) return put<const void*>(buf, size, nullptr);
  return std::unexpected(WHO);
}

Result device_data(const AudioObjectPropertyAddress& a, UInt32 size, void* buf) {
  const UInt32 s = a.mSelector;
  // Read once, so that all parts of one answer, such as the channel layout, come from the same
  // copy of the format.
  const timing::Format f = timing::FORMAT_STATE.format();
  switch (s) {
    case FourCC("bcls"):
      return put<UInt32>(buf, size, kAudioObjectClassID);
    case FourCC("clas"):
      return put<UInt32>(buf, size, kAudioDeviceClassID);
    case FourCC("stdv"):
      return put<UInt32>(buf, size, device::PLUGIN_OBJECT_ID);
    case FourCC("lnam"):
      return device_string(state::DeviceText::Name, buf, size);
    case FourCC("lmod"):
      return device_string(state::DeviceText::ModelName, buf, size);
    case FourCC("lmak"):
      return device_string(state::DeviceText::Manufacturer, buf, size);
    case FourCC("uid "):
    case FourCC("muid"): {
      const auto result = device_string(state::DeviceText::Uid, buf, size);
      if (result) {
        log()->debug("Successfully wrote UID CFString, {} bytes", *result);
      } else if (result.error() != BAD_OBJECT) {
        log()->error("Failed to write UID CFString");
      }
      return result;
    }
    case FourCC("tran"):
      return put<UInt32>(buf, size, kAudioDeviceTransportTypeVirtual);
    case FourCC("nsrt"): {
      const double rate = f.sample_rate;
      log()->info("CoreAudio querying kAudioDevicePropertyNominalSampleRate -> returning {}", rate);
      return put<Float64>(buf, size, rate);
    }
    case FourCC("asrt"): {
      const double rate = f.sample_rate;
      log()->debug("CoreAudio querying kAudioDevicePropertyActualSampleRate -> returning {}", rate);
      return put<Float64>(buf, size, rate);
    }
    case FourCC("nsr#"): {
      std::array<AudioValueRange, 5> ranges{};
      // Each rate becomes a range whose ends are equal, for example 48000 to 48000, because only
      // these exact rates are offered and nothing between them. SUPPORTED_RATES must have at least
      // five entries.
      for (std::size_t i = 0; i < ranges.size(); ++i)
        ranges[i] = {double(SUPPORTED_RATES[i]), double(SUPPORTED_RATES[i])};
      return put(buf, size, ranges);
    }
    // The zero time stamp period is the same as the IO buffer size. get_zero_time_stamp_impl
    // counts in these same periods, so the two have to agree.
    case FourCC("fsiz"):
    case FourCC("ring"):
      return put<UInt32>(buf, size, f.buffer_frames);
    case FourCC("fsz#"):
      return put(buf, size, AudioValueRange{double(MIN_BUFFER_FRAMES), double(MAX_BUFFER_FRAMES)});
    case FourCC("dch2"):
      // Channel numbers start at 1, so this names the first two channels as the stereo pair.
      return put(buf, size, std::array<UInt32, 2>{1, 2});
    case FourCC("srnd"): {
      const UInt32 needed = channel_layout_size(f.channels);
      if (size < needed) return std::unexpected(NOPE);
      // Sized for the larger layout; only the needed bytes are copied out at the end. The header
      // takes words 0 to 2, and a description takes five words, so the second one starts at word
      // 8.
      std::array<UInt32, 13> words{};  // 52 bytes
      if (f.channels == 2) {
        words[0] = kAudioChannelLayoutTag_UseChannelDescriptions;
        words[1] = 0;
        words[2] = 2;
        AudioChannelDescription left{kAudioChannelLabel_Left, 0, {0.0f, 0.0f, 0.0f}};
        AudioChannelDescription right{kAudioChannelLabel_Right, 0, {0.0f, 0.0f, 0.0f}};
        std::memcpy(&words[3], &left, sizeof left);
        std::memcpy(&words[8], &right, sizeof right);
      } else {
        // The low 16 bits of a layout tag hold the channel count: six channels give 0x00930006.
        // The other two header words stay zero, so no bitmap and no descriptions follow.
        words[0] = (147u << 16) | f.channels;
      }
      std::memcpy(buf, words.data(), needed);
      return needed;
    }
    case FourCC("livn"): {
      const bool removed = app_watcher::DEVICE_REMOVED.load();
      const UInt32 alive = removed ? 0 : 1;
      log()->info("CoreAudio querying kAudioDevicePropertyDeviceIsAlive -> returning {} ({})", alive,
                  removed ? "removed" : "alive");
      return put<UInt32>(buf, size, alive);
    }
    case FourCC("goin"):
      log()->info(
          "CoreAudio querying kAudioDevicePropertyDeviceIsRunning -> returning 1 (always running for virtual device)");
      return put<UInt32>(buf, size, 1);
    case FourCC("dflt"):
      return put<UInt32>(buf, size, 1);
    case FourCC("sflt"):
      return put<UInt32>(buf, size, 0);
    case FourCC("ltnc"):
      return put<UInt32>(buf, size, DEVICE_LATENCY_FRAMES);
    case FourCC("saft"):
      return put<UInt32>(buf, size, SAFETY_OFFSET_FRAMES);
    case FourCC("clkd"):
      return put<UInt32>(buf, size, CLOCK_DOMAIN);
    case FourCC("clok"):
      return put<UInt32>(buf, size, 0);
    case FourCC("stm#"): {
      log()->debug("Returning streams for scope: 0x{:08x}", a.mScope);
      if (a.mScope == kAudioObjectPropertyScopeInput) {
        log()->debug("Stream IDs: []");
        return 0;
      }
      // If the stream IDs cannot be read, the host gets an empty list and success rather than an
      // error.
      const auto ids = state::try_output_stream_ids().value_or(std::vector<UInt32>{});
      log()->debug("Stream IDs: [{}]", fmt::join(ids, ", "));
      return put_bytes(buf, size, ids.data(), UInt32(ids.size() * sizeof(UInt32)));
    }
    case FourCC("slay"): {
      if (size < 24) return std::unexpected(NOPE);
      // An AudioBufferList with a single buffer, built byte by byte: the buffer count at offset 0,
      // four bytes of padding, then the channel count at offset 8. The data size and data pointer
      // remain zero because only the shape is being described.
      std::array<unsigned char, 24> bytes{};
      const UInt32 one = 1;
      const UInt32 channels = f.channels;
      std::memcpy(&bytes[0], &one, 4);
      std::memcpy(&bytes[8], &channels, 4);
      std::memcpy(buf, bytes.data(), bytes.size());
      return 24;
    }
    case FourCC("ctrl"):
      return put(buf, size, std::array<UInt32, 2>{device::VOLUME_CONTROL_ID, device::MUTE_CONTROL_ID});
    case FourCC("ownd"):
      if (a.mScope == kAudioObjectPropertyScopeInput) return 0;
      return put(buf, size,
                 std::array<UInt32, 3>{device::OUTPUT_STREAM_ID, device::VOLUME_CONTROL_ID, device::MUTE_CONTROL_ID});
    case FourCC("akin"):
      return put<UInt32>(buf, size, device::DEVICE_OBJECT_ID);
    case FourCC("hidn"):
      return put<UInt32>(buf, size, 0);
    case FourCC("icon"):
      return put<const void*>(buf, size, nullptr);
    case FourCC("volm"):
      return put<Float32>(buf, size, globals::MASTER_VOLUME.load());
    case FourCC("mute"):
      return put<UInt32>(buf, size, globals::MASTER_MUTE.load() ? 1 : 0);
    default:
      return std::unexpected(WHO);
  }
}

Result stream_data(const device::StreamRecord& stream, UInt32 s, UInt32 size, void* buf) {
  const timing::Format f = timing::FORMAT_STATE.format();
  switch (s) {
    case FourCC("bcls"):
      return put<UInt32>(buf, size, kAudioObjectClassID);
    case FourCC("clas"):
      return put<UInt32>(buf, size, kAudioStreamClassID);
    case FourCC("stdv"):
      return put<UInt32>(buf, size, device::DEVICE_OBJECT_ID);
    case FourCC("sdir"):
      return put<UInt32>(buf, size, stream.direction);
    case FourCC("term"):
      return put<UInt32>(buf, size, kAudioStreamTerminalTypeSpeaker);
    case FourCC("schn"):
      return put<UInt32>(buf, size, stream.starting_channel);
    case FourCC("ltnc"):
      return put<UInt32>(buf, size, stream.latency);
    case FourCC("sact"): {
      // Only the input stream ID selects the input flag; every other stream record reads the
      // output flag.
      const bool active = stream.id == device::INPUT_STREAM_ID ? globals::INPUT_STREAM_ACTIVE.load()
                                                               : globals::OUTPUT_STREAM_ACTIVE.load();
      return put<UInt32>(buf, size, active ? 1 : 0);
    }
    case FourCC("sfmt"):
    case FourCC("pft "):
      return put(buf, size, stream_description(f, f.sample_rate));
    case FourCC("sfma"):
    case FourCC("pfta"): {
      // An empty buffer is answered with success and no data. Any other size below 280 bytes is
      // refused by put.
      if (size == 0) return 0;
      std::array<AudioStreamRangedDescription, 5> formats{};
      for (std::size_t i = 0; i < formats.size(); ++i) {
        const double rate = SUPPORTED_RATES[i];
        // Only the rate varies between the entries; depth and channel count are those of the
        // current format, so the list changes when the depth does.
        formats[i].mFormat = stream_description(f, rate);
        formats[i].mSampleRateRange = {rate, rate};
      }
      return put(buf, size, formats);
    }
    default:
      return std::unexpected(WHO);
  }
}

Result volume_data(UInt32 s, UInt32 size, void* buf) {
  switch (s) {
    case FourCC("bcls"):
      return put<UInt32>(buf, size, VOLUME_CONTROL_BASE_CLASS);
    case FourCC("clas"):
      return put<UInt32>(buf, size, kAudioVolumeControlClassID);
    case FourCC("stdv"):
      return put<UInt32>(buf, size, device::DEVICE_OBJECT_ID);
    case FourCC("cscp"):
      return put<UInt32>(buf, size, kAudioObjectPropertyScopeOutput);
    case FourCC("celm"):
      return put<UInt32>(buf, size, 0);
    case FourCC("lcsv"):
      return put<Float32>(buf, size, globals::MASTER_VOLUME.load());
    case FourCC("lcdv"):
      // Derived from the stored scalar at each read. No decibel value is kept, so the two cannot
      // drift apart.
      return put<Float32>(buf, size, decibels(globals::MASTER_VOLUME.load()));
    case FourCC("lcdr"):
      return put(buf, size, AudioValueRange{MIN_DECIBELS, MAX_DECIBELS});
    default:
      return std::unexpected(WHO);
  }
}

Result mute_data(UInt32 s, UInt32 size, void* buf) {
  switch (s) {
    case FourCC("bcls"):
      return put<UInt32>(buf, size, kAudioBooleanControlClassID);
    case FourCC("clas"):
      return put<UInt32>(buf, size, kAudioMuteControlClassID);
    case FourCC("stdv"):
      return put<UInt32>(buf, size, device::DEVICE_OBJECT_ID);
    case FourCC("cscp"):
      return put<UInt32>(buf, size, kAudioObjectPropertyScopeOutput);
    case FourCC("celm"):
      return put<UInt32>(buf, size, 0);
    case FourCC("bcvl"):
      // The same flag answers the device's 'mute' selector, so both views of the mute state agree.
      return put<UInt32>(buf, size, globals::MASTER_MUTE.load() ? 1 : 0);
    default:
      return std::unexpected(WHO);
  }
}

}  // namespace

// An exact match on whole numbers; set_sample_rate does its own search because it allows for small
// deviations.
bool is_supported_rate(std::uint32_t rate) noexcept {
  return std::find(std::begin(SUPPORTED_RATES), std::end(SUPPORTED_RATES), rate) != std::end(SUPPORTED_RATES);
}

bool is_settable_selector(AudioObjectPropertySelector selector) noexcept {
  switch (selector) {
    case FourCC("bcvl"):
    case FourCC("fsiz"):
    case FourCC("lcsv"):
    case FourCC("mute"):
    case FourCC("nsrt"):
    case FourCC("pft "):
    case FourCC("sact"):
    case FourCC("sfmt"):
    case FourCC("volm"):
      return true;
    default:
      return false;
  }
}

// Decides from the object's kind and its table alone, without fetching a value. An unknown object
// gives false, and neither it nor the plug-in object causes a debug line for a selector that is
// not found.
bool has_property(AudioObjectID object_id, const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  log()->trace("has_property: object_id={}, selector=0x{:08x}", object_id, address->mSelector);
  const Target target = choose(object_id);
  const bool has = table_has(target, address->mSelector);
  if (!has) {
    switch (target.kind) {
      case Kind::Device:
        log()->debug("Unknown device property selector: 0x{:08x}", address->mSelector);
        break;
      case Kind::Stream:
        log()->debug("Unknown stream property selector: 0x{:08x}", address->mSelector);
        break;
      case Kind::VolumeControl:
        log()->debug("Unknown volume control property selector: 0x{:08x}", address->mSelector);
        break;
      case Kind::MuteControl:
        log()->debug("Unknown mute control property selector: 0x{:08x}", address->mSelector);
        break;
      default:
        break;
    }
  }
  return has;
}

std::expected<UInt32, OSStatus> get_property_data_size(AudioObjectID object_id,
                                                       const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return std::unexpected(NOPE);
  log()->trace("get_property_data_size: object_id={}, selector=0x{:08x}", object_id, address->mSelector);
  const Target target = choose(object_id);
  // Tested here because size_of looks in the table first and would report a missing object as an
  // unknown selector.
  if (target.kind == Kind::Missing) return std::unexpected(BAD_OBJECT);
  return size_of(target, *address);
}

// buffer_size is the room the caller offers; the result is the number of bytes written. The
// selector tables are not consulted, since the switch for each kind rejects what it does not know,
// and that is how 'asrt' can be read without being listed.
std::expected<UInt32, OSStatus> get_property_data(AudioObjectID object_id, const AudioObjectPropertyAddress* address,
                                                  const void* qualifier, UInt32 buffer_size, void* buffer) {
  if (address == nullptr || buffer == nullptr) return std::unexpected(NOPE);
  log()->trace("get_property_data: object_id={}, selector=0x{:08x}, data_size={}", object_id, address->mSelector,
               buffer_size);
  const Target target = choose(object_id);
  const UInt32 s = address->mSelector;
  switch (target.kind) {
    case Kind::Missing:
      return std::unexpected(BAD_OBJECT);
    case Kind::Plugin:
      return plugin_data(s, qualifier, buffer_size, buffer);
    case Kind::Device:
      if (s == FourCC("lisa") || s == FourCC("lisr")) return std::unexpected(WHO);
      return device_data(*address, buffer_size, buffer);
    case Kind::Stream:
      return stream_data(target.stream, s, buffer_size, buffer);
    case Kind::VolumeControl:
      return volume_data(s, buffer_size, buffer);
    case Kind::MuteControl:
      return mute_data(s, buffer_size, buffer);
  }
  return std::unexpected(BAD_OBJECT);
}

// Writes a reference to a newly created string, not its characters. The reference count from
// CFStringCreateWithCString passes to the caller with it, so this function must not release the
// string.
OSStatus write_cfstring_property(std::string_view text, void* buffer, UInt32 buffer_size) {
  if (buffer == nullptr || buffer_size < sizeof(CFStringRef)) return NOPE;
  // A string_view need not end in a zero byte, which the CoreFoundation call requires.
  const std::string owned(text);
  const CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, owned.c_str(), kCFStringEncodingUTF8);
  // Creation also fails when the text is not valid UTF-8.
  if (string == nullptr) return NOPE;
  std::memcpy(buffer, &string, sizeof string);
  return 0;
}

// ---- changing ----

OSStatus set_property_data(AudioObjectID object_id, const AudioObjectPropertyAddress* address, UInt32 data_size,
                           const void* data) {
  if (address == nullptr) {
    log()->error("set_property_data called with null address");
    return NOPE;
  }
  const UInt32 s = address->mSelector;
  log()->info("set_property_data ENTRY: object={}, selector='{}' (0x{:08x}), data_size={}", object_id, fourcc_text(s),
              s, data_size);
  // Must come before the switch, which looks at the selector and not at the kind of object. The
  // tables ensure that 'volm' reaches its setter only for the device, 'lcsv' only for the volume
  // control and 'sact' only for a stream. It also separates the errors: WHO for a selector the
  // object lacks, NOPE for one it has but does not let the host change.
  if (!has_property(object_id, address)) {
    log()->trace("set_property_data: property 0x{:08x} not found for object {}", s, object_id);
    return WHO;
  }
  switch (s) {
    case FourCC("bcvl"):
      return set_mute_property(data_size, data, true);
    case FourCC("lcsv"):
      return set_volume_property(data_size, data, true);
    // Listener notices change nothing here and are simply acknowledged.
    case FourCC("lisa"):
    case FourCC("lisr"):
      log()->trace("HAL notification: property listener {} for selector 0x{:08x}",
                   s == FourCC("lisa") ? "added" : "removed", s);
      return 0;
    case FourCC("mute"):
      return set_mute_property(data_size, data, false);
    case FourCC("nsrt"):
      return set_sample_rate(data_size, data);
    case FourCC("pft "):
    case FourCC("sfmt"):
      return set_stream_format(data_size, data);
    case FourCC("sact"):
      return set_stream_is_active(object_id, data_size, data);
    case FourCC("volm"):
      return set_volume_property(data_size, data, false);
    default:
      log()->warn(
          "CoreAudio attempting to SET property on object {}: selector=0x{:08x}, scope=0x{:08x}, element={}, "
          "data_size={}",
          object_id, s, address->mScope, address->mElement, data_size);
      log()->warn("   Property selector '{}' (0x{:08x}) exists but is read-only - returning ILLEGAL_OPERATION_ERROR",
                  fourcc_text(s), s);
      return NOPE;
  }
}

// Serves both the device's volume and the volume control, which share one stored value;
// from_control only affects the wording of the log. Data longer than four bytes is accepted, and
// the rest is ignored.
OSStatus set_volume_property(UInt32 data_size, const void* data, bool from_control) {
  if (data == nullptr || data_size < 4) {
    log()->warn("Volume SET with invalid data: size={}, null={}", data_size, data == nullptr);
    return NOPE;
  }
  float requested = 0.0f;
  std::memcpy(&requested, data, sizeof requested);
  // A NaN would pass the clamp unchanged and end up in every reader of the
  // master volume (and in the daemon's settings).
  if (!std::isfinite(requested)) {
    log()->warn("{} volume SET rejected: value is not finite", from_control ? "Volume control" : "Master");
    return NOPE;
  }
  // Finite values outside the range are accepted and limited: 1.5 is stored as 1.0 and -0.2 as 0.
  const float volume = std::clamp(requested, 0.0f, 1.0f);
  log()->info("{} volume SET to {:.2f}", from_control ? "Volume control" : "Master", volume);
  // Stored before anyone is told, so a reader that reacts to the notification finds the new
  // volume. The stored value stands whatever becomes of the message to the daemon.
  globals::MASTER_VOLUME.store(volume);
  state::try_with_ipc_client([volume](state::DaemonLink& link) { link.volume_changed(volume); });
  ipc::notifications::notify_volume_property_changed();
  return 0;
}

OSStatus set_mute_property(UInt32 data_size, const void* data, bool from_control) {
  if (data == nullptr || data_size < 4) {
    log()->warn("Mute SET with invalid data: size={}, null={}", data_size, data == nullptr);
    return NOPE;
  }
  UInt32 value = 0;
  std::memcpy(&value, data, sizeof value);
  // Any non-zero value mutes. A 2 is stored as true and reads back as 1.
  const bool mute = value != 0;
  log()->info("{} mute SET to {}", from_control ? "Mute control" : "Master", mute);
  globals::MASTER_MUTE.store(mute);
  state::try_with_ipc_client([mute](state::DaemonLink& link) { link.mute_changed(mute); });
  ipc::notifications::notify_mute_property_changed();
  return 0;
}

namespace {
BitDepth current_bit_depth(const timing::Format& f) {
  if (f.bit_depth == 16) return BitDepth::Int16;
  if (f.bit_depth == 24) return BitDepth::Int24;
  // Every depth other than 16 and 24 counts as Float32.
  return BitDepth::Float32;
}
const char* bit_depth_name(BitDepth d) {
  switch (d) {
    case BitDepth::Int16:
      return "Int16";
    case BitDepth::Int24:
      return "Int24";
    case BitDepth::Float32:
      return "Float32";
  }
  return "Float32";
}
}  // namespace

OSStatus set_sample_rate(UInt32 data_size, const void* data) {
  log()->info("set_sample_rate CALLED: data_size={}, data_null={}", data_size, data == nullptr);
  if (data == nullptr || data_size < 8) return NOPE;
  double requested = 0.0;
  std::memcpy(&requested, data, sizeof requested);
  std::optional<std::uint32_t> matched;
  for (const std::uint32_t rate : SUPPORTED_RATES) {
    // Allows for rounding in the host's double: 47999.7 is taken as 48000, while 48000.5 is not,
    // since the difference must be below 0.5. NaN fails every comparison and is rejected as
    // unsupported.
    if (std::fabs(requested - double(rate)) < 0.5) {
      matched = rate;
      break;
    }
  }
  if (!matched) {
    log()->warn("Sample rate SET rejected: {}Hz (supported: 44100, 48000, 88200, 96000, 192000)", requested);
    return BAD_FORMAT;
  }
  const timing::Format f = timing::FORMAT_STATE.format();
  // Asking for the current rate succeeds without a state update, a notification or a message to
  // the daemon.
  if (*matched == f.sample_rate) {
    log()->info("Sample rate SET: already at {}Hz, no change", *matched);
    return 0;
  }
  log()->info("Sample rate SET applying: {}Hz -> {}Hz (io_running={})", f.sample_rate, *matched,
              state::is_io_running());
  // An empty depth means that the current one is kept.
  apply_host_format_change(*matched, std::nullopt, FormatChangeTrigger::SampleRate);
  return 0;
}

OSStatus set_stream_format(UInt32 data_size, const void* data) {
  if (data == nullptr || data_size < sizeof(AudioStreamBasicDescription)) {
    log()->warn("Stream format SET with invalid data: size={} (need {}), null={}", data_size,
                sizeof(AudioStreamBasicDescription), data == nullptr);
    return NOPE;
  }
  AudioStreamBasicDescription d{};
  std::memcpy(&d, data, sizeof d);
  log()->info("Stream format SET request: rate={}, channels={}, bits={}, format_id=0x{:08x}, flags=0x{:08x}",
              d.mSampleRate, d.mChannelsPerFrame, d.mBitsPerChannel, d.mFormatID, d.mFormatFlags);
  // Clamp first so that NaN and out-of-range values convert safely.
  double clamped = d.mSampleRate;
  if (!(clamped >= 0.0)) clamped = 0.0;
  clamped = std::min(clamped, 4294967295.0);
  // The conversion drops the fraction, so 48000.9 passes as 48000 while 47999.7 becomes 47999 and
  // is rejected.
  const auto rate = static_cast<std::uint32_t>(clamped);
  if (!is_supported_rate(rate)) {
    log()->warn("Stream format SET rejected: invalid sample rate {}Hz", d.mSampleRate);
    return BAD_FORMAT;
  }
  if (d.mFormatID != kAudioFormatLinearPCM) {
    log()->warn("Stream format SET rejected: non-PCM format 0x{:08x}", d.mFormatID);
    return BAD_FORMAT;
  }
  const bool is_float = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  std::optional<BitDepth> depth;
  if (d.mBitsPerChannel == 32) {
    // A 32-bit integer request is taken as Int24, whose samples stream_description also lays out
    // in four bytes. Float is accepted at 32 bits only; a 16-bit or 24-bit float request leaves
    // depth empty and is rejected below.
    depth = is_float ? BitDepth::Float32 : BitDepth::Int24;
  } else if (d.mBitsPerChannel == 24 && !is_float) {
    depth = BitDepth::Int24;
  } else if (d.mBitsPerChannel == 16 && !is_float) {
    depth = BitDepth::Int16;
  }
  if (!depth) {
    log()->warn("Stream format SET rejected: invalid bit depth {} (float={})", d.mBitsPerChannel, is_float);
    return BAD_FORMAT;
  }
  const timing::Format f = timing::FORMAT_STATE.format();
  // The host can change the rate and depth by this route, but not the channel count.
  if (d.mChannelsPerFrame != f.channels) {
    log()->warn("Stream format SET rejected: channel count {} != {} (current)", d.mChannelsPerFrame, f.channels);
    return BAD_FORMAT;
  }
  if (rate == f.sample_rate && *depth == current_bit_depth(f)) {
    log()->info("Stream format SET: already at {}Hz/{}, no change", rate, bit_depth_name(*depth));
    return 0;
  }
  log()->info("Stream format SET applying: {}Hz/{}ch/{} (io_running={})", rate, d.mChannelsPerFrame,
              *depth == BitDepth::Float32 ? "float32" : "int", state::is_io_running());
  apply_host_format_change(rate, depth, FormatChangeTrigger::StreamFormat);
  return 0;
}

OSStatus set_stream_is_active(AudioObjectID object_id, UInt32 data_size, const void* data) {
  if (data == nullptr || data_size < 4) {
    log()->warn("IsActive SET with invalid data: size={}, null={}", data_size, data == nullptr);
    return NOPE;
  }
  UInt32 value = 0;
  std::memcpy(&value, data, sizeof value);
  const bool active = value != 0;
  // Used for the log line only; the object ID itself is passed on to set_stream_active.
  const char* which = object_id == device::INPUT_STREAM_ID    ? "input"
                      : object_id == device::OUTPUT_STREAM_ID ? "output"
                                                              : "unknown";
  log()->info("Stream {} IsActive set to {} (object_id={})", which, active, object_id);
  globals::set_stream_active(object_id, active);
  return 0;
}

// The common end of set_sample_rate and set_stream_format. Buffer size and channel count are
// carried over from the current format, so only rate and depth can change.
void apply_host_format_change(std::uint32_t sample_rate, std::optional<BitDepth> bit_depth,
                              FormatChangeTrigger trigger) {
  const timing::Format f = timing::FORMAT_STATE.format();
  const BitDepth old_depth = current_bit_depth(f);
  const BitDepth new_depth = bit_depth.value_or(old_depth);
  if (sample_rate == f.sample_rate && new_depth == old_depth) {
    log()->info("Host format change: no change needed");
    return;
  }
  if (sample_rate != f.sample_rate)
    log()->info("Host format change: sample rate {} -> {} Hz", f.sample_rate, sample_rate);
  if (new_depth != old_depth)
    log()->info("Host format change: bit depth {} -> {}", bit_depth_name(old_depth), bit_depth_name(new_depth));
  // The state is updated before the notification, so a host that asks again at once reads the new
  // format. The numeric value of BitDepth is what gets stored as the depth, and current_bit_depth
  // must be able to read it back as 16 or 24, or else as float.
  timing::FORMAT_STATE.update_format(sample_rate, f.buffer_frames, static_cast<std::uint8_t>(new_depth), f.channels);
  ipc::audio_format::notify_sample_rate_property_changed();
  const kestrella_driver_protocol::AudioFormat applied{sample_rate, f.buffer_frames, new_depth, f.channels};
  // The callback holds applied by reference, so it has to run before this function returns.
  state::try_with_ipc_client(
      [&applied, trigger](state::DaemonLink& link) { link.host_format_change(applied, trigger); });
}

}  // namespace kestrella_driver::plugin::properties
