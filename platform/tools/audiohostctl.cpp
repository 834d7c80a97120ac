// audiohostctl: drives the audio host from outside, as the user and the
// hardware would: devices come and go, defaults/volumes/rates change, the
// machine sleeps and wakes, the server stalls; and reads back what the
// devices played.
//
//   audiohostctl [--socket PATH] [--json] <command> ...
//
// Exit status 0 when the host accepted the command, 1 otherwise.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform_audio_util/wav.hpp"
#include "platform_hal/config.hpp"
#include "platform_ipc/json_line.hpp"
#include "platform_ipc/wire.hpp"

using platform::ipc::Json;

namespace {

std::string text_or_file(const std::string& argument) {
  if (!argument.empty() && argument[0] == '@') {
    std::ifstream in(argument.substr(1));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  return argument;
}

void print_devices(const Json& reply) {
  std::printf("%-6s %-28s %-26s %-5s %-8s %-6s %-7s %-7s\n", "ID", "UID", "NAME", "TRAN", "RATE", "ALIVE", "DEFAULT",
              "RUNNING");
  for (const auto& d : reply.value("devices", Json::array())) {
    std::printf("%-6u %-28s %-26s %-5s %-8.0f %-6s %-7s %-7s\n", d.value("id", 0u),
                d.value("uid", std::string()).c_str(), d.value("name", std::string()).c_str(),
                d.value("transport", std::string()).c_str(), d.value("nominal_rate", 0.0),
                d.value("alive", false) ? "yes" : "no", d.value("is_default", false) ? "yes" : "",
                d.value("running", false) ? "yes" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Control the audio host of the platform stand-in"};
  app.require_subcommand(1);
  const char* env_socket = std::getenv("AUDIOHOST_SOCKET");
  std::string socket = env_socket && *env_socket ? env_socket : "/tmp/audio-host.sock";
  bool json_output = false;
  app.add_option("--socket", socket, "The host's socket (default: $AUDIOHOST_SOCKET or /tmp/audio-host.sock)");
  app.add_flag("--json", json_output, "Print the host's reply as JSON");

  Json request;
  std::string uid, device_json, wav_out, target = "*", selector = "*", op = "get", status_text = "what";
  double value = 0, seconds = 0.5;
  std::int64_t after_ms = 0;
  std::uint32_t element = 0;
  int count = 1;
  bool never = false, virtual_main = false, ask = false;
  std::uint32_t ack_timeout_ms = 0;
  std::vector<double> frequencies;
  std::string mute_value;

  app.add_subcommand("list", "List the devices (simulated and plug-in)")->callback([&] { request = {{"op", "devices"}}; });
  app.add_subcommand("status", "Host pid, sleep state, plug-ins, streams and players")
      ->callback([&] { request = {{"op", "status"}}; });
  auto* add = app.add_subcommand("add", "Plug in a device described by JSON (or @file)");
  add->add_option("device", device_json, "Device JSON, e.g. {\"uid\":\"usb-2\",\"transport\":\"usb \"}")->required();
  add->callback([&] {
    Json device = Json::parse(text_or_file(device_json), nullptr, false);
    request = {{"op", "add_device"}, {"device", device}};
  });
  auto* remove = app.add_subcommand("remove", "Unplug a device");
  remove->add_option("uid", uid)->required();
  remove->callback([&] { request = {{"op", "remove_device"}, {"uid", uid}}; });
  auto* replug = app.add_subcommand("replug", "Unplug and plug in again (new object id)");
  replug->add_option("uid", uid)->required();
  replug->callback([&] { request = {{"op", "replug"}, {"uid", uid}}; });
  auto* ready = app.add_subcommand("ready", "Make a device ready now, after N ms, or never");
  ready->add_option("uid", uid)->required();
  ready->add_option("--after-ms", after_ms, "Ready after this many milliseconds");
  ready->add_flag("--never", never, "Never ready");
  ready->callback([&] { request = {{"op", "set_ready"}, {"uid", uid}, {"after_ms", never ? -1 : after_ms}}; });
  auto* set_default = app.add_subcommand("default", "Make a device the default output device");
  set_default->add_option("uid", uid)->required();
  set_default->callback([&] { request = {{"op", "set_default"}, {"uid", uid}}; });
  auto* volume = app.add_subcommand("volume", "Change a device's volume from outside");
  volume->add_option("uid", uid)->required();
  volume->add_option("value", value, "Scalar 0..1")->required();
  volume->add_option("--element", element, "0 main, 1.. channels");
  volume->add_flag("--virtual", virtual_main, "The virtual main volume");
  volume->callback([&] {
    request = {{"op", "set_volume"}, {"uid", uid}, {"volume", value}, {"element", element}, {"virtual", virtual_main}};
  });
  auto* mute = app.add_subcommand("mute", "Mute or unmute a device from outside");
  mute->add_option("uid", uid)->required();
  mute->add_option("state", mute_value, "on/off or 1/0")->required();
  mute->add_option("--element", element, "0 main, 1.. channels");
  mute->callback([&] {
    const bool muted = mute_value == "on" || mute_value == "1" || mute_value == "true";
    request = {{"op", "set_mute"}, {"uid", uid}, {"muted", muted}, {"element", element}};
  });
  auto* rate = app.add_subcommand("rate", "Change a device's nominal sample rate from outside");
  rate->add_option("uid", uid)->required();
  rate->add_option("hz", value)->required();
  rate->callback([&] { request = {{"op", "set_rate"}, {"uid", uid}, {"rate", value}}; });
  auto* fail = app.add_subcommand("fail", "Make property calls fail with a status");
  fail->add_option("--target", target, "Device UID, \"system\" or \"*\"");
  fail->add_option("--selector", selector, "Four characters, e.g. 'uid ', or *");
  fail->add_option("--op", op, "get, size, set, listen or any");
  fail->add_option("--status", status_text, "Four characters ('nrdy') or a number");
  fail->add_option("--count", count, "Calls that fail; -1 until cleared");
  fail->callback([&] {
    Json status_json;
    if (auto code = platform::hal::parse_fourcc(status_text)) status_json = std::int32_t(*code);
    request = {{"op", "inject_failure"},
               {"failure", {{"target", target}, {"selector", selector}, {"op", op}, {"status", status_json}, {"count", count}}}};
  });
  app.add_subcommand("clear-failures", "Forget injected failures")->callback([&] { request = {{"op", "clear_failures"}}; });
  auto* sleep = app.add_subcommand("sleep", "Send will-sleep and wait for the acknowledgements");
  sleep->add_option("--ack-timeout-ms", ack_timeout_ms, "How long to wait for acknowledgements");
  sleep->add_flag("--ask", ask, "Ask can-sleep first (a process may refuse)");
  sleep->callback([&] {
    request = {{"op", "sleep"}, {"ask", ask}};
    if (ack_timeout_ms) request["ack_timeout_ms"] = ack_timeout_ms;
  });
  app.add_subcommand("wake", "Send will-power-on and has-powered-on")->callback([&] { request = {{"op", "wake"}}; });
  std::int64_t stall_ms = 0;
  auto* stall = app.add_subcommand("stall", "Stop calling the plug-ins' IO for a while (devices keep playing)");
  stall->add_option("ms", stall_ms, "How long, in milliseconds")->required()->check(CLI::NonNegativeNumber);
  stall->callback([&] { request = {{"op", "stall"}, {"ms", stall_ms}}; });
  auto* capture = app.add_subcommand("capture", "Fetch what a device played (the last seconds)");
  capture->add_option("uid", uid)->required();
  capture->add_option("--seconds", seconds, "How much (default: all that is kept)");
  capture->add_option("--out", wav_out, "Write it to this WAV file");
  capture->callback([&] {
    request = {{"op", "capture"}, {"uid", uid}};
    if (capture->count("--seconds")) request["seconds"] = seconds;
  });
  auto* levels = app.add_subcommand("levels", "Meters and per-frequency levels of a device");
  levels->add_option("uid", uid)->required();
  levels->add_option("--freq", frequencies, "Frequencies (Hz) to measure by Goertzel");
  levels->add_option("--seconds", seconds, "Window of the analysis (default 0.5)");
  levels->callback([&] {
    request = {{"op", "levels"}, {"uid", uid}, {"frequencies", frequencies}, {"seconds", seconds}};
  });
  auto* clear = app.add_subcommand("clear-capture", "Forget what a device played so far");
  clear->add_option("uid", uid)->required();
  clear->callback([&] { request = {{"op", "clear_capture"}, {"uid", uid}}; });
  app.add_subcommand("quit", "Stop the host")->callback([&] { request = {{"op", "quit"}}; });
  CLI11_PARSE(app, argc, argv);

  auto client = platform::ipc::Client::connect(socket);
  if (!client) {
    std::fprintf(stderr, "audiohostctl: %s\n", client.error().c_str());
    return 1;
  }
  auto reply = (*client)->request(request, std::chrono::seconds(120));
  if (!reply) {
    std::fprintf(stderr, "audiohostctl: %s\n", reply.error().c_str());
    return 1;
  }
  const bool accepted = reply->value("status", -1) == 0;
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
    Json shown = *reply;
    shown.erase("id");
    if (!wav_out.empty()) shown.erase("samples");
    std::cout << shown.dump() << "\n";
  } else if (!accepted) {
    std::fprintf(stderr, "audiohostctl: %s\n", reply->value("error", std::string("refused")).c_str());
  } else if (request["op"] == "devices") {
    print_devices(*reply);
  } else if (request["op"] == "capture") {
    std::printf("%s: frames %llu..%llu, %u ch at %u Hz%s%s\n", uid.c_str(),
                (unsigned long long)reply->value("start_frame", 0ull), (unsigned long long)reply->value("end_frame", 0ull),
                reply->value("channels", 0u), reply->value("sample_rate", 0u), wav_out.empty() ? "" : " -> ",
                wav_out.c_str());
  } else {
    Json shown = *reply;
    shown.erase("id");
    shown.erase("status");
    if (!shown.empty()) std::cout << shown.dump(2) << "\n";
  }
  return accepted ? 0 : 1;
}
