// audiohostctl: drives the audio host from outside, as the user and the
// hardware would: devices come and go, defaults/volumes/rates change, the
// machine sleeps and wakes, the server stalls; and reads back what the
// devices played.
//
//   audiohostctl [--socket PATH] [--json] <command> ...
//
// Prints a short line or table by default, the host's reply as one JSON
// object with --json (for scripts and tests). Exit status 0 when the host
// accepted the command, 1 when it refused or could not be reached, 2 for a
// command line it cannot send.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/wav.hpp"
#include "platform_hal/config.hpp"
#include "platform_ipc/json_line.hpp"
#include "platform_ipc/wire.hpp"

using platform::ipc::Json;

namespace {

// What `add` was given: device JSON (inline or @file), or the UID of a
// device that was unplugged, to plug it back in as it was.
std::expected<Json, std::string> add_request(const std::string& argument) {
  // An argument starting with @ names a file, and the file's contents replace it as the text to
  // parse. The later checks still look at the original argument to tell where the text came from.
  std::string text = argument;
  if (!argument.empty() && argument[0] == '@') {
    std::ifstream in(argument.substr(1));
    if (!in) return std::unexpected("cannot read " + argument.substr(1));
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  // Leading blanks are skipped so that indented JSON is still recognised. An opening [ or " counts
  // as JSON too, so that an array or a quoted string gets the "device JSON is an object" message
  // instead of being taken for a UID.
  const auto first = text.find_first_not_of(" \t\r\n");
  const bool looks_like_json =
      first != std::string::npos && (text[first] == '{' || text[first] == '[' || text[first] == '"');
  // An empty argument and every @file go to the parser whatever they contain. A file holding a
  // bare UID is therefore reported as bad JSON and never sent as a UID.
  if (argument.empty() || argument[0] == '@' || looks_like_json) {
    try {
      Json device = Json::parse(text);
      if (!device.is_object())
        return std::unexpected("device JSON is an object, e.g. {\"uid\":\"usb-2\",\"transport\":\"usb \"}");
      return Json{{"op", "add_device"}, {"device", std::move(device)}};
    } catch (const Json::parse_error& e) {
      return std::unexpected(std::string("not device JSON: ") + e.what());
    }
  }
  // What is left is a bare word. A blank, brace, colon or comma in it points to JSON that lost its
  // opening brace, such as uid:usb-2, so it is refused here before anything is sent.
  if (argument.find_first_of(" \t{}:,") != std::string::npos) {
    return std::unexpected("\"" + argument + "\" is neither device JSON, @file, nor the UID of a removed device");
  }
  return Json{{"op", "add_device"}, {"uid", argument}};
}

// Below -100 dBFS is leakage of the analysis, not a signal.
std::string db_text(double db) {
  // The comparison is strict: exactly -100.0 still prints as a number.
  if (db < -100.0) return "silent";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f dBFS", db);
  return text;
}

// Rounds to the nearest whole percent, halves away from zero: 0.125 gives 12.5 and prints "13 %".
// Nothing is clamped, so 1.5 prints "150 %".
std::string percent(double scalar) { return std::to_string(int(std::lround(scalar * 100.0))) + " %"; }

// One value per channel, e.g. "-18.1 dBFS" when all agree, else "-18.1 dBFS | silent".
std::string per_channel(const Json& values, const std::function<std::string(double)>& format) {
  // Each value is turned into text first. A value that is not a number, such as null, becomes "?"
  // because get<double>() would throw on it.
  std::vector<std::string> texts;
  for (const auto& v : values) texts.push_back(v.is_number() ? format(v.get<double>()) : "?");
  if (texts.empty()) return "-";
  // The printed texts are compared, not the numbers, so -18.11 and -18.14 both read "-18.1 dBFS"
  // and collapse into one.
  if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == texts[0]; })) return texts[0];
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " | ") + t;
  return joined;
}

// value() supplies its default when a key is absent, so a sparse reply still prints. A key that is
// present with an unconvertible type throws instead.
void print_status(const Json& reply) {
  const std::string default_output = reply.value("default_output_uid", std::string());
  std::printf("audio host pid %d, %s, default output %s\n", reply.value("pid", 0),
              reply.value("sleeping", false) ? "asleep" : "awake",
              default_output.empty() ? "(none)" : default_output.c_str());
  for (const auto& p : reply.value("plugins", Json::array())) {
    std::printf("plug-in %s (%s)\n", p.value("path", std::string()).c_str(),
                p.value("bundle_id", std::string()).c_str());
  }
  const auto routes = reply.value("routes", Json::array());
  if (routes.empty()) std::printf("nothing plays\n");
  for (const auto& r : routes) {
    const std::string device = r.value("device_uid", std::string());
    // An empty device_uid marks a route that has no device yet. The name column is padded, so the
    // arrows line up for bundle ids of up to 28 characters.
    std::printf("%-6s pid %-7d %-28s -> %s%s\n", r.value("kind", std::string()).c_str(), r.value("pid", 0),
                r.value("bundle_id", std::string()).c_str(), device.empty() ? "(waiting for a device)" : device.c_str(),
                r.value("follows_default", false) ? " (follows the default)" : "");
  }
  std::printf("power registrations: %d\n", reply.value("power_registrations", 0));
}

// Shows two levels side by side: "given" is what was handed to the device, "out" is what remains
// after its volume and mute. The overall row derives "out" here from the gains, while the per-tone
// rows take both figures from the reply.
void print_levels(const std::string& uid, const Json& reply) {
  const auto gains = reply.value("output_gain", Json::array());
  // A rate of 0, also the default when the key is absent, would make the duration below a division
  // by zero, hence the test there. With 24000 frames at 48000 Hz it prints 0.50 s.
  const double rate = reply.value("sample_rate", 0.0);
  std::printf("%s: %s, last %.2f s; its volume and mute let through %s\n", uid.c_str(),
              reply.value("running", false) ? "playing" : "not playing",
              rate > 0 ? reply.value("frames_analysed", 0.0) / rate : 0.0,
              per_channel(gains, [](double g) { return g > 0 ? percent(g) : std::string("nothing (muted)"); }).c_str());
  Json given = reply.value("rms_dbfs", Json::array());
  Json out = Json::array();
  for (std::size_t c = 0; c < given.size(); ++c) {
    // A channel without a gain entry counts as unity gain, so its level passes through unchanged.
    const double g = c < gains.size() ? gains[c].get<double>() : 1.0;
    const double db = given[c].get<double>();
    // A linear gain becomes an offset in dB: 0.5 is about -6.0 dB, so -18.1 given becomes -24.1
    // out. A gain of 0 has no finite logarithm, so the silence constant stands in for it.
    out.push_back(g > 0 ? db + 20.0 * std::log10(g) : platform::audio_util::kSilenceDb);
  }
  std::printf("  %-10s given %-22s out %s\n", "all", per_channel(given, db_text).c_str(),
              per_channel(out, db_text).c_str());
  for (const auto& tone : reply.value("tones", Json::array())) {
    char label[32];
    std::snprintf(label, sizeof(label), "%.0f Hz", tone.value("frequency", 0.0));
    // output_dbfs comes ready from the host, so no gain is applied to it here; doing so would
    // count the volume twice.
    std::printf("  %-10s given %-22s out %s\n", label, per_channel(tone.value("dbfs", Json::array()), db_text).c_str(),
                per_channel(tone.value("output_dbfs", Json::array()), db_text).c_str());
  }
}

// A device's volume as the user would read it: the main element, else the
// channels, else the virtual main volume; "muted" when the main element or
// every channel is muted.
std::string volume_text(const Json& d) {
  // Stays "-" when the device offers none of the three volumes. The type checks let a null value
  // fall through to the next source.
  std::string text = "-";
  if (d.contains("master_volume") && d["master_volume"].is_number()) {
    text = percent(d["master_volume"].get<double>());
  } else if (d.contains("channel_volumes") && d["channel_volumes"].is_array() && !d["channel_volumes"].empty()) {
    text = per_channel(d["channel_volumes"], percent);
  } else if (d.contains("virtual_main_volume") && d["virtual_main_volume"].is_number()) {
    text = percent(d["virtual_main_volume"].get<double>());
  }
  // all_of is true for an empty list, so the emptiness test below keeps a device without channel
  // mutes from reading as muted.
  const auto mutes = d.value("channel_mutes", Json::array());
  const bool all_channels_muted =
      !mutes.empty() && std::all_of(mutes.begin(), mutes.end(), [](const Json& m) { return m == true; });
  // The default is a Json, not a bool, so a master_mute of null is compared and found unequal to
  // true. Asking for a bool would throw on it.
  if (d.value("master_mute", Json(false)) == true || all_channels_muted) text += " muted";
  return text;
}

// The header and the rows use the same column widths, so a change to one format string has to be
// made in the other.
void print_devices(const Json& reply) {
  std::printf("%-6s %-24s %-24s %-5s %-7s %-6s %-8s %-8s %s\n", "ID", "UID", "NAME", "TRAN", "RATE", "ALIVE", "DEFAULT",
              "PLAYING", "VOLUME");
  for (const auto& d : reply.value("devices", Json::array())) {
    // The type of each default picks the C++ type that value() returns, and it must match the
    // conversion: 0u for %u, 0.0 for %.0f.
    std::printf("%-6u %-24s %-24s %-5s %-7.0f %-6s %-8s %-8s %s\n", d.value("id", 0u),
                d.value("uid", std::string()).c_str(), d.value("name", std::string()).c_str(),
                d.value("transport", std::string()).c_str(), d.value("nominal_rate", 0.0),
                d.value("alive", false) ? "yes" : "no", d.value("is_default", false) ? "yes" : "",
                d.value("running", false) ? "yes" : "", volume_text(d).c_str());
  }
}

}  // namespace

// Runs in three stages: parsing fills request through the chosen subcommand's callback, the
// request is sent once, and the reply is printed according to the op that was sent. The callbacks
// do no I/O with the host.
int main(int argc, char** argv) {
  CLI::App app{"Control the audio host of the platform stand-in"};
  // Exactly one subcommand per run. That is what lets the subcommands share the variables below
  // without overwriting each other.
  app.require_subcommand(1);
  // An unset and an empty variable both lead to the built-in path. Either way this is just the
  // starting value, so --socket overrides it.
  const char* env_socket = std::getenv("AUDIOHOST_SOCKET");
  std::string socket = env_socket && *env_socket ? env_socket : "/tmp/audio-host.sock";
  bool json_output = false;
  app.add_option("--socket", socket, "The host's socket (default: $AUDIOHOST_SOCKET or /tmp/audio-host.sock)");
  app.add_flag("--json", json_output, "Print the host's reply as JSON");

  Json request;
  // Options and callbacks hold references to these variables, so they must outlive the parse.
  // Several subcommands bind the same one: value is a volume scalar for `volume` and a rate in Hz
  // for `rate`.
  std::string uid, device_json, wav_out, target = "*", selector = "*", op = "get", status_text = "what";
  double value = 0, seconds = 0.5;
  std::int64_t after_ms = 0;
  std::uint32_t element = 0;
  int count = 1;
  bool never = false, virtual_main = false, ask = false;
  std::uint32_t ack_timeout_ms = 0;
  std::vector<double> frequencies;
  std::string mute_value;
  std::string done;  // the line printed once the host accepted a simple command

  app.add_subcommand("list", "List the devices (simulated and plug-in)")->callback([&] {
    request = {{"op", "devices"}};
  });
  app.add_subcommand("status", "Host pid, sleep state, plug-ins, streams and players")->callback([&] {
    request = {{"op", "status"}};
  });
  // A callback cannot return an exit status from main, so `add` leaves its complaint here and main
  // checks it after parsing.
  std::string usage_error;
  auto* add = app.add_subcommand("add", "Plug in a device: its JSON, @file, or the UID of a removed device");
  add->add_option("device", device_json,
                  "Device JSON, e.g. {\"uid\":\"usb-2\",\"transport\":\"usb \"}, @file, or a removed device's UID")
      ->required();
  add->callback([&] {
    auto built = add_request(device_json);
    if (built) {
      request = std::move(*built);
    } else {
      usage_error = built.error();
    }
  });
  auto* remove = app.add_subcommand("remove", "Unplug a device");
  remove->add_option("uid", uid)->required();
  remove->callback([&] {
    request = {{"op", "remove_device"}, {"uid", uid}};
    done = uid + " unplugged (`add " + uid + "` plugs it back in)";
  });
  auto* replug = app.add_subcommand("replug", "Unplug and plug in again (new object id)");
  replug->add_option("uid", uid)->required();
  // Leaves done empty: the line to print needs the new object id, which is known once the reply
  // arrives.
  replug->callback([&] { request = {{"op", "replug"}, {"uid", uid}}; });
  auto* ready = app.add_subcommand("ready", "Make a device ready now, after N ms, or never");
  ready->add_option("uid", uid)->required();
  ready->add_option("--after-ms", after_ms, "Ready after this many milliseconds");
  ready->add_flag("--never", never, "Never ready");
  ready->callback([&] {
    // -1 is sent for "never", and --never wins when --after-ms is given as well. With neither
    // option the delay is 0, which means ready now.
    request = {{"op", "set_ready"}, {"uid", uid}, {"after_ms", never ? -1 : after_ms}};
    done = uid + (never          ? " never gets ready"
                  : after_ms > 0 ? " ready in " + std::to_string(after_ms) + " ms"
                                 : " ready");
  });
  auto* set_default = app.add_subcommand("default", "Make a device the default output device");
  set_default->add_option("uid", uid)->required();
  set_default->callback([&] {
    request = {{"op", "set_default"}, {"uid", uid}};
    done = "default output: " + uid;
  });
  auto* volume = app.add_subcommand("volume", "Change a device's volume from outside");
  volume->add_option("uid", uid)->required();
  volume->add_option("value", value, "Scalar 0..1")->required();
  volume->add_option("--element", element, "0 main, 1.. channels");
  volume->add_flag("--virtual", virtual_main, "The virtual main volume");
  volume->callback([&] {
    request = {{"op", "set_volume"}, {"uid", uid}, {"volume", value}, {"element", element}, {"virtual", virtual_main}};
    // The wording follows the same fields as the request, with --virtual named ahead of the
    // element. For usb-2, element 2 and 0.5 it reads "usb-2 channel 2 volume 50 %".
    done = uid +
           (virtual_main ? " virtual main volume "
            : element    ? " channel " + std::to_string(element) + " volume "
                         : " volume ") +
           percent(value);
  });
  auto* mute = app.add_subcommand("mute", "Mute or unmute a device from outside");
  mute->add_option("uid", uid)->required();
  mute->add_option("state", mute_value, "on/off or 1/0")->required();
  mute->add_option("--element", element, "0 main, 1.. channels");
  mute->callback([&] {
    const bool muted = mute_value == "on" || mute_value == "1" || mute_value == "true";
    request = {{"op", "set_mute"}, {"uid", uid}, {"muted", muted}, {"element", element}};
    done = uid + (element ? " channel " + std::to_string(element) : std::string()) + (muted ? " muted" : " unmuted");
  });
  auto* rate = app.add_subcommand("rate", "Change a device's nominal sample rate from outside");
  rate->add_option("uid", uid)->required();
  rate->add_option("hz", value)->required();
  rate->callback([&] {
    request = {{"op", "set_rate"}, {"uid", uid}, {"rate", value}};
    // Rounding affects this text alone; the request carries the rate as typed, fraction included.
    done = uid + " at " + std::to_string(std::llround(value)) + " Hz";
  });
  auto* fail = app.add_subcommand("fail", "Make property calls fail with a status");
  fail->add_option("--target", target, "Device UID, \"system\" or \"*\"");
  fail->add_option("--selector", selector, "Four characters, e.g. 'uid ', or *");
  fail->add_option("--op", op, "get, size, set, listen or any");
  fail->add_option("--status", status_text, "Four characters ('nrdy') or a number");
  fail->add_option("--count", count, "Calls that fail; -1 until cleared");
  fail->callback([&] {
    // Stays null when parse_fourcc yields nothing for the text. Otherwise the code goes out as a
    // signed 32-bit number.
    Json status_json;
    if (auto code = platform::hal::parse_fourcc(status_text)) status_json = std::int32_t(*code);
    request = {{"op", "inject_failure"},
               {"failure",
                {{"target", target}, {"selector", selector}, {"op", op}, {"status", status_json}, {"count", count}}}};
    // Any negative count reads as "every". With all defaults the line is: 1 'get' call(s) of '*'
    // on * will fail with 'what'.
    done = (count < 0 ? std::string("every") : std::to_string(count)) + " '" + op + "' call(s) of '" + selector +
           "' on " + target + " will fail with '" + status_text + "'";
  });
  app.add_subcommand("clear-failures", "Forget injected failures")->callback([&] {
    request = {{"op", "clear_failures"}};
    done = "no injected failures left";
  });
  auto* sleep = app.add_subcommand("sleep", "Send will-sleep and wait for the acknowledgements");
  sleep->add_option("--ack-timeout-ms", ack_timeout_ms, "How long to wait for acknowledgements");
  sleep->add_flag("--ask", ask, "Ask can-sleep first (a process may refuse)");
  sleep->callback([&] {
    request = {{"op", "sleep"}, {"ask", ask}};
    // 0 means the option was not given. The key is then left out, so no wait time is imposed from
    // here.
    if (ack_timeout_ms) request["ack_timeout_ms"] = ack_timeout_ms;
  });
  app.add_subcommand("wake", "Send will-power-on and has-powered-on")->callback([&] {
    request = {{"op", "wake"}};
    done = "awake";
  });
  std::int64_t stall_ms = 0;
  auto* stall = app.add_subcommand("stall", "Stop calling the plug-ins' IO for a while (devices keep playing)");
  // A negative duration is rejected during parsing, before a request exists.
  stall->add_option("ms", stall_ms, "How long, in milliseconds")->required()->check(CLI::NonNegativeNumber);
  stall->callback([&] { request = {{"op", "stall"}, {"ms", stall_ms}}; });
  auto* capture = app.add_subcommand("capture", "Fetch what a device played (the last seconds)");
  capture->add_option("uid", uid)->required();
  capture->add_option("--seconds", seconds, "How much (default: all that is kept)");
  capture->add_option("--out", wav_out, "Write it to this WAV file");
  capture->callback([&] {
    request = {{"op", "capture"}, {"uid", uid}};
    // seconds starts at 0.5 for the sake of `levels`, so its value cannot tell whether the user
    // gave it. Counting the option does; without it the key is omitted and the host returns all
    // that is kept.
    if (capture->count("--seconds")) request["seconds"] = seconds;
  });
  auto* levels = app.add_subcommand("levels", "Meters and per-frequency levels of a device");
  levels->add_option("uid", uid)->required();
  levels->add_option("--freq", frequencies, "Frequencies (Hz) to measure by Goertzel");
  levels->add_option("--seconds", seconds, "Window of the analysis (default 0.5)");
  levels->callback([&] {
    // Unlike `capture`, the window is sent every time, 0.5 s unless changed. Without --freq the
    // frequencies go out as an empty array.
    request = {{"op", "levels"}, {"uid", uid}, {"frequencies", frequencies}, {"seconds", seconds}};
  });
  auto* clear = app.add_subcommand("clear-capture", "Forget what a device played so far");
  clear->add_option("uid", uid)->required();
  clear->callback([&] {
    request = {{"op", "clear_capture"}, {"uid", uid}};
    done = "capture of " + uid + " cleared";
  });
  app.add_subcommand("quit", "Stop the host")->callback([&] {
    request = {{"op", "quit"}};
    done = "audio host stopping";
  });
  // The macro runs the chosen callback, and itself returns from main on a parse error or after
  // printing help. Code below can rely on one callback having run.
  CLI11_PARSE(app, argc, argv);
  // After a failed `add` the request is still null, so this has to come before connecting and
  // sending.
  if (!usage_error.empty()) {
    std::fprintf(stderr, "audiohostctl: %s\n", usage_error.c_str());
    return 2;
  }

  auto client = platform::ipc::Client::connect(socket);
  if (!client) {
    std::fprintf(stderr, "audiohostctl: %s\n", client.error().c_str());
    return 1;
  }
  // The limit is long because some replies come late: `sleep` is answered after the host has
  // waited for the acknowledgements. An --ack-timeout-ms should stay well below it, or this side
  // gives up first.
  auto reply = (*client)->request(request, std::chrono::seconds(120));
  // A host told to quit may be gone before its reply is written: the
  // connection ending is then the answer asked for.
  if (!reply && request.value("op", "") == "quit" && !(*client)->connected()) {
    // With no reply there is no JSON to show, so the plain line is printed even under --json. A
    // quit that gets no answer while the connection is still open does not come here; it is
    // reported as an error below.
    if (!done.empty()) std::printf("%s\n", done.c_str());
    return 0;
  }
  if (!reply) {
    std::fprintf(stderr, "audiohostctl: %s\n", reply.error().c_str());
    return 1;
  }
  // A reply without a status counts as refused, because the default is not 0.
  const bool accepted = reply->value("status", -1) == 0;
  // The file is written before anything is printed, in both output modes, so a failed write ends
  // with status 1 and no success line. Only `capture` sets wav_out.
  if (accepted && !wav_out.empty() && reply->contains("samples")) {
    auto samples = platform::ipc::samples_from_json((*reply)["samples"]);
    if (!samples) {
      std::fprintf(stderr, "audiohostctl: bad samples in the reply\n");
      return 1;
    }
    auto written = platform::audio_util::write_wav(wav_out, *samples, reply->value("channels", 2u),
                                                   reply->value("sample_rate", 48000u));
    if (!written) {
      std::fprintf(stderr, "audiohostctl: %s\n", written.error().message.c_str());
      return 1;
    }
  }
  if (json_output) {
    // Works on a copy so that the reply itself stays whole. Samples are left out when --out was
    // given, since they are in the file; without it they are printed in full.
    Json shown = *reply;
    shown.erase("id");
    if (!wav_out.empty()) shown.erase("samples");
    std::cout << shown.dump() << "\n";
    // Under --json a refusal is also printed to standard output, so a script can read its reason
    // there; the exit status still tells the two apart.
    return accepted ? 0 : 1;
  }
  if (!accepted) {
    std::fprintf(stderr, "audiohostctl: %s\n", reply->value("error", std::string("refused")).c_str());
    return 1;
  }
  // From here on the host has accepted the command. The choice goes by op and not by subcommand
  // name, so `add` and `replug` can share a branch.
  const std::string sent = request["op"];
  if (sent == "devices") {
    print_devices(*reply);
  } else if (sent == "status") {
    print_status(*reply);
  } else if (sent == "levels") {
    print_levels(uid, *reply);
  } else if (sent == "capture") {
    // The unsigned 64-bit defaults keep long-running frame counters from being narrowed. From
    // 48000 to 96000 is 48000 frames, printed as 1.00 s at 48000 Hz.
    const auto frames = reply->value("end_frame", 0ull) - reply->value("start_frame", 0ull);
    const auto rate = reply->value("sample_rate", 0u);
    std::printf("%s: %.2f s (frames %llu..%llu), %u channels at %u Hz%s%s\n", uid.c_str(),
                rate ? double(frames) / rate : 0.0, (unsigned long long)reply->value("start_frame", 0ull),
                (unsigned long long)reply->value("end_frame", 0ull), reply->value("channels", 0u), rate,
                wav_out.empty() ? "" : " -> ", wav_out.c_str());
  } else if (sent == "add_device" || sent == "replug") {
    // The reply's uid comes first because `add` never fills the local one; that fallback serves
    // `replug`.
    std::printf("%s plugged in (object id %u)\n", reply->value("uid", uid).c_str(), reply->value("device_id", 0u));
  } else if (sent == "sleep") {
    // A veto arrives in an accepted reply, so the exit status is 0 although the machine is awake.
    // Scripts have to look at vetoed to notice it.
    if (reply->value("vetoed", false)) {
      std::printf("a process refused to sleep; the machine stays awake\n");
    } else {
      std::printf("asleep (%zu acknowledged, %zu timed out)\n", reply->value("acknowledged", Json::array()).size(),
                  reply->value("timed_out", Json::array()).size());
    }
  } else if (sent == "stall") {
    // The duration is the one requested on the command line; the number of devices comes from the
    // reply.
    std::printf("plug-in IO stalled for %lld ms on %d device(s)\n", (long long)stall_ms, reply->value("devices", 0));
  } else if (!done.empty()) {
    // Commands whose reply adds nothing worth showing end here, with the line their callback
    // prepared before sending. It is printed after acceptance, so it never announces a change the
    // host refused.
    std::printf("%s\n", done.c_str());
  }
  return accepted ? 0 : 1;
}
