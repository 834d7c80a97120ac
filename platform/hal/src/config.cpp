/*
 * Reads the simulated machine's configuration from JSON, writes devices back as JSON, and supplies
 * the built-in machine. load_system_config() parses the file and hands it to system_from_json(),
 * which runs device_from_json() on each device entry. Both start from the defaults in the config
 * structs, so a file need only name what differs. The first problem their checks find ends the
 * reading and is returned as text. Transport codes pass through the four-character conversions in
 * both directions.
 */
#include "platform_hal/config.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform::hal {

using nlohmann::json;

// The most significant byte comes first: 0x626C746E gives "bltn". A single byte outside 0x20 to
// 0x7E turns the whole code into hex, so 1 gives "0x00000001", which parse_fourcc() reads back as
// a number.
std::string fourcc_text(UInt32 code) {
  char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
  for (int i = 0; i < 4; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7E) {
      char hex[11];
      std::snprintf(hex, sizeof hex, "0x%08x", code);
      return hex;
    }
  }
  return text;
}

// Exactly four characters are taken as a code, even when they are digits: "1234" gives 0x31323334,
// not 1234.
std::optional<UInt32> parse_fourcc(const std::string& text) {
  if (text.size() == 4) {
    // Going through UInt8 first stops a byte above 0x7F from being sign-extended over the bytes to
    // its left where char is signed.
    return (UInt32(UInt8(text[0])) << 24) | (UInt32(UInt8(text[1])) << 16) | (UInt32(UInt8(text[2])) << 8) |
           UInt32(UInt8(text[3]));
  }
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    // Base 0 accepts decimal, 0x hex and octal with a leading 0, so "010" is 8. Text left over
    // after the number, as in "12abc", is refused below.
    const long long value = std::stoll(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    // Keeps the low 32 bits, so "-1" becomes 0xFFFFFFFF.
    return static_cast<UInt32>(value);
  } catch (...) {
    // std::stoll throws when there are no digits or the number exceeds long long.
    return std::nullopt;
  }
}

std::optional<UInt32> parse_transport(const std::string& text) {
  if (text == "aggregate") return kAudioDeviceTransportTypeAggregate;
  // The real code is "usb " with a trailing space; this accepts the three-letter spelling too.
  if (text == "usb") return kAudioDeviceTransportTypeUSB;
  // The length check keeps out the numeric forms that parse_fourcc() would accept. Any four
  // characters pass, whether or not they name a known transport.
  if (text.size() != 4) return std::nullopt;
  return parse_fourcc(text);
}

std::string transport_text(UInt32 transport) { return fourcc_text(transport); }

namespace {

// A missing or null key leaves the field as it was, which is how defaults survive. A value of the
// wrong type becomes an error that names the key.
template <typename T>
std::expected<void, std::string> read_field(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("field \"") + key + "\": " + e.what());
  }
  return {};
}

}  // namespace

std::expected<DeviceConfig, std::string> device_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("a device must be a JSON object");
  DeviceConfig d;
  std::expected<void, std::string> r;
// Returns from the enclosing function on the first bad field. The key is the JSON name and the
// second argument the DeviceConfig member.
#define READ(key, field)           \
  r = read_field(j, key, d.field); \
  if (!r) return std::unexpected(r.error());
  READ("uid", uid)
  READ("name", name)
  READ("manufacturer", manufacturer)
  READ("channels", channels)
  READ("nominal_rate", nominal_rate)
  READ("buffer_frames", buffer_frames)
  READ("can_be_default", can_be_default)
  READ("hidden", hidden)
  READ("latency_frames", latency_frames)
  READ("safety_offset_frames", safety_offset_frames)
  READ("alive_while_not_ready", alive_while_not_ready)
  READ("becomes_default_when_added", becomes_default_when_added)
#undef READ
  if (d.uid.empty()) return std::unexpected("a device needs a \"uid\"");
  // The UID is known to be non-empty here, so each device ends up with a name.
  if (d.name.empty()) d.name = d.uid;
  // Matches DeviceIo::kMaxChannels. A negative count arrives wrapped to a huge UInt32 and is
  // refused as well.
  if (d.channels > 64) return std::unexpected("\"channels\" must be at most 64");
  // Unlike the fields read above, a null transport is an error and does not mean the default.
  if (auto it = j.find("transport"); it != j.end()) {
    if (!it->is_string()) return std::unexpected("\"transport\" must be a four-character text");
    auto t = parse_transport(it->get<std::string>());
    if (!t) return std::unexpected("unknown transport \"" + it->get<std::string>() + "\"");
    d.transport = *t;
  }
  if (auto it = j.find("available_rates"); it != j.end()) {
    if (!it->is_array()) return std::unexpected("\"available_rates\" must be an array");
    // A given list replaces the default rates instead of adding to them, so an empty array leaves
    // the device with none.
    d.available_rates.clear();
    for (const auto& rate : *it) {
      if (rate.is_number()) {
        // A single number is a range with equal ends: 44100 becomes {44100, 44100}.
        d.available_rates.push_back({rate.get<double>(), rate.get<double>()});
      } else if (rate.is_array() && rate.size() == 2 && rate[0].is_number() && rate[1].is_number()) {
        d.available_rates.push_back({rate[0].get<double>(), rate[1].get<double>()});
      } else {
        return std::unexpected("an available rate is a number or a [min, max] pair");
      }
    }
  }
  if (auto it = j.find("buffer_frame_range"); it != j.end()) {
    if (!it->is_array() || it->size() != 2) return std::unexpected("\"buffer_frame_range\" is a [min, max] pair");
    d.buffer_frame_range = {(*it)[0].get<double>(), (*it)[1].get<double>()};
  }
  if (auto it = j.find("volume"); it != j.end()) {
    if (!it->is_object()) return std::unexpected("\"volume\" must be an object");
    // Each key left out keeps its default, so {"master": false} turns off the main element and
    // leaves the initial level at 0.75.
    d.master_volume = it->value("master", d.master_volume);
    d.channel_volume = it->value("channels", d.channel_volume);
    d.virtual_main_volume = it->value("virtual_main", d.virtual_main_volume);
    d.volume = it->value("initial", d.volume);
  }
  if (auto it = j.find("mute"); it != j.end()) {
    if (!it->is_object()) return std::unexpected("\"mute\" must be an object");
    d.master_mute = it->value("master", d.master_mute);
    d.channel_mute = it->value("channels", d.channel_mute);
    d.muted = it->value("initial", d.muted);
  }
  // Null counts as absent, meaning no late readiness at all. "never" is stored as -1, and a
  // fractional number is refused.
  if (auto it = j.find("ready_after_ms"); it != j.end() && !it->is_null()) {
    if (it->is_string() && it->get<std::string>() == "never") {
      d.ready_after_ms = -1;
    } else if (it->is_number_integer()) {
      d.ready_after_ms = it->get<std::int64_t>();
    } else {
      return std::unexpected("\"ready_after_ms\" is a number of milliseconds or \"never\"");
    }
  }
  return d;
}

// Writes the same keys that device_from_json() reads; a new field has to be added to both to
// survive a round trip.
json device_to_json(const DeviceConfig& d) {
  json rates = json::array();
  for (const auto& r : d.available_rates) {
    // Equal ends go out as a plain number and others as a pair, the two forms the reader accepts.
    if (r.mMinimum == r.mMaximum)
      rates.push_back(r.mMinimum);
    else
      rates.push_back({r.mMinimum, r.mMaximum});
  }
  json j = {{"uid", d.uid},
            {"name", d.name},
            {"manufacturer", d.manufacturer},
            {"transport", transport_text(d.transport)},
            {"channels", d.channels},
            {"nominal_rate", d.nominal_rate},
            {"available_rates", rates},
            {"buffer_frames", d.buffer_frames},
            {"buffer_frame_range", {d.buffer_frame_range.mMinimum, d.buffer_frame_range.mMaximum}},
            {"volume",
             {{"master", d.master_volume},
              {"channels", d.channel_volume},
              {"virtual_main", d.virtual_main_volume},
              {"initial", d.volume}}},
            {"mute", {{"master", d.master_mute}, {"channels", d.channel_mute}, {"initial", d.muted}}},
            {"can_be_default", d.can_be_default},
            {"hidden", d.hidden},
            {"latency_frames", d.latency_frames},
            {"safety_offset_frames", d.safety_offset_frames},
            {"alive_while_not_ready", d.alive_while_not_ready},
            {"becomes_default_when_added", d.becomes_default_when_added}};
  // The key is left out when unset, so reading the result gives an empty optional again. Any
  // negative delay is written as "never".
  if (d.ready_after_ms) {
    if (*d.ready_after_ms < 0)
      j["ready_after_ms"] = "never";
    else
      j["ready_after_ms"] = *d.ready_after_ms;
  }
  return j;
}

std::expected<SystemConfig, std::string> system_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("the configuration must be a JSON object");
  SystemConfig config;
  // An absent "devices" key gives the built-in devices, while an empty array gives a machine with
  // none.
  if (auto it = j.find("devices"); it != j.end()) {
    if (!it->is_array()) return std::unexpected("\"devices\" must be an array");
    for (const auto& entry : *it) {
      auto device = device_from_json(entry);
      if (!device) return std::unexpected(device.error());
      for (const auto& other : config.devices) {
        // Devices are looked up by UID, so two with the same one could not be told apart.
        if (other.uid == device->uid) return std::unexpected("duplicate device uid \"" + device->uid + "\"");
      }
      config.devices.push_back(std::move(*device));
    }
  } else {
    // Only the devices are taken over. The default output UID stays empty unless the JSON names
    // one, which then means the first device that can be default.
    config.devices = default_system_config().devices;
  }
  auto r = read_field(j, "default_output", config.default_output_uid);
  if (!r) return std::unexpected(r.error());
  r = read_field(j, "capture_seconds", config.capture_seconds);
  if (!r) return std::unexpected(r.error());
  r = read_field(j, "power_ack_timeout_ms", config.power_ack_timeout_ms);
  if (!r) return std::unexpected(r.error());
  // Checked after reading, so it covers the default too. Zero is refused and exactly 600 is
  // accepted.
  if (config.capture_seconds <= 0 || config.capture_seconds > 600) {
    return std::unexpected("\"capture_seconds\" must be within (0, 600]");
  }
  return config;
}

std::expected<SystemConfig, std::string> load_system_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests. An empty file ends up there as well.
  json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) return std::unexpected("invalid JSON in " + path);
  return system_from_json(j);
}

// The three devices cover the different volume layouts: a main element, one element per channel,
// and only the virtual main volume.
SystemConfig default_system_config() {
  SystemConfig config;
  DeviceConfig speakers;
  speakers.uid = kBuiltInSpeakersUid;
  speakers.name = "Built-in Speakers";
  speakers.transport = kAudioDeviceTransportTypeBuiltIn;
  config.devices.push_back(speakers);

  // A DAC with per-channel volume and mute only (no main element).
  DeviceConfig dac;
  dac.uid = kUsbDacUid;
  dac.name = "USB Audio DAC";
  dac.manufacturer = "Platform USB";
  dac.transport = kAudioDeviceTransportTypeUSB;
  dac.available_rates = {{44100, 44100}, {48000, 48000}, {88200, 88200}, {96000, 96000}, {192000, 192000}};
  // The main elements are on by default, so they must be switched off explicitly to leave only the
  // per-channel ones.
  dac.master_volume = false;
  dac.channel_volume = true;
  dac.master_mute = false;
  dac.channel_mute = true;
  dac.volume = 0.5f;
  config.devices.push_back(dac);

  // Headphones with no volume element: only the hardware service's virtual
  // main volume reaches them, and they have no mute.
  DeviceConfig headphones;
  headphones.uid = kBluetoothHeadphonesUid;
  headphones.name = "Bluetooth Headphones";
  headphones.manufacturer = "Platform Wireless";
  headphones.transport = kAudioDeviceTransportTypeBluetooth;
  // The default nominal rate of 48000 is kept, so it has to stay in this list.
  headphones.available_rates = {{48000, 48000}};
  headphones.master_volume = false;
  headphones.virtual_main_volume = true;
  headphones.master_mute = false;
  headphones.volume = 0.6f;
  headphones.latency_frames = 256;
  config.devices.push_back(headphones);

  // Must be the UID of one of the devices added above.
  config.default_output_uid = kBuiltInSpeakersUid;
  return config;
}

}  // namespace platform::hal
