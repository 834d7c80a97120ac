// A guided tour of Kestrella on the platform stand-in: simulated applications
// play through the virtual device, the daemon plays the mix on a simulated
// output device, and after each step the tour shows what the devices really
// played, application by application, and checks it against what the step
// should have done.
//
//   kestrella-demo                          run the tour and exit (1 when a step did not show)
//   kestrella-demo --interactive            leave everything running until Ctrl+C
//   kestrella-demo send [--socket P] LINE   send request lines to a daemon, print the replies

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted = true; }

struct App {
  std::string name;
  std::string bundle_id;
  double frequency;
  std::uint32_t pid = 0;
};

constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
constexpr const char* kUsb = "USB-DAC-0001";
constexpr const char* kHeadphones = "BT-HEADPHONES-01";
const std::vector<std::string> kDevices{kSpeakers, kUsb, kHeadphones};
constexpr double kSilent = -60.0;
constexpr double kUnity = -12.0;  // a tone of amplitude 0.25
constexpr double kTolerance = 1.0;

std::string level_text(double db) {
  if (db <= kSilent) return "silent";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f dB", db);
  return text;
}

// What a step should leave behind: the device that plays and each
// application's level there (none = silent); no device = nothing plays.
struct Expected {
  std::optional<std::string> device;
  std::vector<std::optional<double>> levels;
};

class Tour {
 public:
  Tour(Stack& stack, LineClient& client, std::vector<App>& apps)
      : stack_(stack), client_(client), apps_(apps), live_(::isatty(STDOUT_FILENO) != 0) {}

  int failures() const { return failures_; }

  std::vector<double> frequencies() const {
    std::vector<double> out;
    for (const auto& a : apps_) out.push_back(a.frequency);
    return out;
  }

  std::map<double, double> levels(const std::string& uid, double seconds) {
    return stack_.tones_dbfs(uid, frequencies(), seconds);
  }

  double level_of(const std::map<double, double>& levels, const App& app) {
    const auto it = levels.find(app.frequency);
    return it == levels.end() ? -200.0 : it->second;
  }

  // The simulated device with the loudest recent output.
  std::optional<std::string> playing_device() {
    std::optional<std::string> best;
    double best_db = kSilent;
    for (const auto& uid : kDevices) {
      for (const auto& [f, db] : levels(uid, 0.25)) {
        if (db > best_db) {
          best_db = db;
          best = uid;
        }
      }
    }
    return best;
  }

  bool holds(const Expected& expected) {
    for (const auto& uid : kDevices) {
      // An unplugged device (the host no longer knows it) plays nothing.
      const auto seen = levels(uid, 0.3);
      for (std::size_t i = 0; i < apps_.size(); ++i) {
        const double db = level_of(seen, apps_[i]);
        const auto want = expected.device == uid ? expected.levels[i] : std::nullopt;
        if (want ? std::abs(db - *want) > kTolerance : db > kSilent) return false;
      }
    }
    return true;
  }

  void live_line() {
    const auto device = playing_device();
    std::string line = "   live on " + device.value_or("(nothing plays)") + ": ";
    if (device) {
      const auto seen = levels(*device, 0.25);
      for (const auto& a : apps_) line += a.name + " " + level_text(level_of(seen, a)) + "   ";
    }
    std::cout << "\r" << line << "\x1b[K" << std::flush;
  }

  // Plays on for a while with a live level line (on a terminal) until the
  // step's effect shows, then prints the table, the daemon's pushes since
  // the step began and whether the step did what it should.
  void show(const std::string& title, const Expected& expected, std::chrono::milliseconds at_least = 1500ms) {
    std::cout << "\n== " << title << "\n";
    const auto start = std::chrono::steady_clock::now();
    bool held = false;
    while (!interrupted) {
      const auto spent = std::chrono::steady_clock::now() - start;
      if (spent > 10s) break;
      if (spent >= at_least && (held = holds(expected))) break;
      if (live_) live_line();
      collect_pushes(200ms);
    }
    if (live_) std::cout << "\r\x1b[K";
    table();
    pushes_since_step();
    if (interrupted) return;
    if (held) {
      std::cout << "   ok: " << describe(expected) << "\n";
    } else {
      ++failures_;
      std::cout << "   NOT AS EXPECTED: wanted " << describe(expected) << "\n";
    }
  }

  std::string describe(const Expected& expected) const {
    if (!expected.device) return "nothing playing anywhere";
    std::string text = "on " + *expected.device + ":";
    for (std::size_t i = 0; i < apps_.size(); ++i) {
      text += " " + apps_[i].name + " " + (expected.levels[i] ? level_text(*expected.levels[i]) : "silent") + ",";
    }
    text.pop_back();
    return text + "; other devices silent";
  }

  void table() {
    std::printf("   %-22s", "device");
    for (const auto& a : apps_) std::printf(" %15s", (a.name + " " + std::to_string(int(a.frequency))).c_str());
    std::printf("\n");
    for (const auto& uid : kDevices) {
      const auto seen = levels(uid, 0.5);
      std::printf("   %-22s", uid.c_str());
      for (const auto& a : apps_) std::printf(" %15s", level_text(level_of(seen, a)).c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  bool request(const Json& command) {
    std::cout << "\n   > " << command.dump() << "\n";
    const auto reply = client_.request(command, 10s);
    std::cout << "   < " << (reply ? reply->dump() : std::string("(no reply)")) << "\n";
    const bool ok = reply && reply->value("status", std::string()) == "ok";
    if (!ok) ++failures_;
    return ok;
  }

  void hostctl(const std::vector<std::string>& args) {
    std::cout << "\n   $ audiohostctl";
    for (const auto& a : args) std::cout << " " << a;
    std::cout << "\n";
    if (stack_.hostctl(args).is_null()) {
      ++failures_;
      std::cout << "   (the audio host refused)\n";
    }
  }

  void collect_pushes(std::chrono::milliseconds limit) {
    if (auto line = client_.read_line(limit)) {
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && !j.contains("status")) client_.pushes().push_back(std::move(j));
    }
  }

  // The notifications a client got during the step (heartbeats, snapshots
  // and per-process bookkeeping left out).
  void pushes_since_step() {
    static const std::set<std::string> skipped{"heartbeat", "full_state_snapshot", "device_state_snapshot",
                                               "app_list_snapshot", "metadata_updated", "audio_idle"};
    std::vector<std::string> shown;
    for (const auto& push : client_.pushes()) {
      const std::string tag = push.value("notification", std::string());
      if (tag.empty() || skipped.contains(tag)) continue;
      std::string text = tag;
      for (const char* key : {"device_uid", "pid", "reason", "awaiting_reconnect"}) {
        if (push.contains(key)) text += " " + std::string(key) + "=" + push[key].dump();
      }
      shown.push_back(text);
    }
    client_.pushes().clear();
    if (shown.empty()) return;
    std::cout << "   the daemon told its clients:\n";
    for (const auto& s : shown) std::cout << "     " << s << "\n";
  }

 private:
  Stack& stack_;
  LineClient& client_;
  std::vector<App>& apps_;
  bool live_;
  int failures_ = 0;
};

// Waits until the daemon lists every application's process by name.
bool wait_listed(LineClient& client, const std::vector<App>& apps) {
  return wait_until(
      [&] {
        const auto reply = client.request(Json{{"command", "list"}});
        if (!reply || !reply->contains("data")) return false;
        // The list reply maps each pid (in decimal) to its entry.
        for (const auto& app : apps) {
          if (!(*reply)["data"].contains(std::to_string(app.pid))) return false;
        }
        return true;
      },
      20s);
}

std::optional<std::string> output_device(LineClient& client) {
  const auto reply = client.request(Json{{"command", "getoutputdevice"}});
  if (!reply || !reply->contains("data")) return std::nullopt;
  const Json& data = (*reply)["data"];
  if (data.is_string()) return data.get<std::string>();
  for (const char* key : {"device_uid", "uid", "output_device"}) {
    if (data.contains(key) && data[key].is_string()) return data[key].get<std::string>();
  }
  return std::nullopt;
}

int send_lines(const std::string& socket, const std::vector<std::string>& lines) {
  auto client = LineClient::connect(socket, 2s);
  if (!client) {
    std::cerr << client.error() << "\n";
    return 1;
  }
  int status = 0;
  for (const auto& line : lines) {
    const auto reply = client->request_line(line, 10s);
    if (!reply) {
      std::cerr << "no reply to " << line << "\n";
      return 1;
    }
    std::cout << reply->dump() << "\n";
    if (reply->value("status", std::string()) != "ok") status = 1;
  }
  return status;
}

void print_layout(Stack& stack) {
  std::cout << "Private tree " << stack.root().string() << " (removed on exit):\n"
            << "  plug-in      "
            << (stack.root() / "Library/Audio/Plug-Ins/HAL" / binaries::plugin_bundle().filename()).string() << "\n"
            << "  application  " << (stack.root() / "Applications/Kestrella.app").string() << "\n"
            << "  LaunchAgent  " << stack.launch_agent().string() << "\n"
            << "  daemon       " << stack.installed_daemon().string() << "\n"
            << "  socket       " << stack.socket().string() << "\n"
            << "  logs         " << stack.log_dir().string() << "\n";
}

void print_how_to_drive(Stack& stack, const std::vector<App>& apps, const char* self) {
  const std::string ctl = binaries::audiohostctl().string();
  std::cout << "\nEverything is running. Drive it from another shell:\n"
            << "  export PLATFORM_ROOT=" << stack.root().string()
            << " AUDIOHOST_SOCKET=" << stack.host_socket().string() << " KESTRELLA_SOCKET_PATH=" << stack.socket().string()
            << "\n"
            << "  # the daemon's socket (one JSON request per line):\n"
            << "  " << self << " send '{\"command\":\"list\"}'\n"
            << "  " << self << " send '{\"command\":\"set\",\"pid\":" << apps[0].pid << ",\"gain\":0.5}'   # "
            << apps[0].name << " at 50 %\n"
            << "  " << self << " send '{\"command\":\"setoutputdevice\",\"device_uid\":\"" << kUsb << "\"}'\n"
            << "  # the audio host (devices, power, what they played):\n"
            << "  " << ctl << " list\n"
            << "  " << ctl << " levels " << kSpeakers << " --freq 440 --freq 660 --freq 880\n"
            << "  " << ctl << " remove " << kUsb << "     # unplug\n"
            << "  " << ctl << " sleep; " << ctl << " wake\n"
            << "Application pids:";
  for (const auto& a : apps) std::cout << " " << a.name << "=" << a.pid;
  std::cout << "\nCtrl+C stops everything.\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A guided tour of Kestrella on the platform stand-in"};
  bool interactive = false;
  cli.add_flag("--interactive", interactive, "Leave everything running and print how to drive it");
  bool keep = false;
  cli.add_flag("--keep", keep, "Keep the private tree (logs, captures) after the tour");
  auto* send = cli.add_subcommand("send", "Send request lines to a running daemon and print the replies");
  const char* env_socket = std::getenv("KESTRELLA_SOCKET_PATH");
  std::string socket = env_socket && *env_socket ? env_socket : "/tmp/kestrella.sock";
  std::vector<std::string> lines;
  send->add_option("--socket", socket, "The daemon's socket (default: $KESTRELLA_SOCKET_PATH)");
  send->add_option("lines", lines, "JSON requests, one per argument")->required();
  CLI11_PARSE(cli, argc, argv);
  if (send->parsed()) return send_lines(socket, lines);

  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGHUP, on_signal);

  std::vector<App> apps{{"Music", "com.example.music", 440},
                        {"Video call", "com.example.videocall", 660},
                        {"Game", "com.example.game", 880}};
  int status = 0;
  {
    Stack stack(StackOptions{.host_config = std::nullopt, .install_app = true, .install_plugin = true, .env = {},
                             .keep_root = keep});
    print_layout(stack);
    std::cout << "Starting the audio host (speakers, USB DAC, Bluetooth headphones) ...\n";
    if (!stack.start_host()) return 1;
    std::cout << "Installing the daemon as the user's LaunchAgent; the service supervisor starts it ...\n";
    if (!stack.start_supervised_daemon()) return 1;
    for (auto& app : apps) {
      std::cout << "Starting \"" << app.name << "\" (" << app.bundle_id << ", " << app.frequency
                << " Hz at amplitude 0.25, i.e. -12 dB) on the Kestrella device\n";
      app.pid = static_cast<std::uint32_t>(
          stack
              .start_player({.bundle_id = app.bundle_id, .app_name = app.name, .frequency = app.frequency,
                             .amplitude = 0.25, .device = "io.kestrella.device", .extra_args = {}})
              .pid());
    }
    auto client = stack.client();
    Tour tour(stack, client, apps);
    if (!wait_listed(client, apps)) {
      std::cerr << "The daemon did not list the three applications.\n";
      status = 1;
    }
    // On a first launch the daemon gives Bluetooth devices a few seconds to
    // reconnect before it settles on an output device.
    std::cout << "First launch: the daemon waits for the devices to settle before it picks the output ...\n";
    const auto settled = [&] { return interrupted || stack.daemon_log_has("Fresh install: device selection complete"); };
    if (status == 0 && !wait_until(settled, 15s)) {
      std::cerr << "The daemon did not settle on an output device.\n";
      status = 1;
    }

    if (status == 0 && !interrupted && interactive) {
      print_how_to_drive(stack, apps, argv[0]);
      while (!interrupted) {
        tour.live_line();
        if (!::isatty(STDOUT_FILENO)) std::cout << "\n";
        for (int i = 0; i < 10 && !interrupted; ++i) std::this_thread::sleep_for(100ms);
      }
      std::cout << "\n";
    } else if (status == 0 && !interrupted) {
      const auto first = output_device(client).value_or(kHeadphones);
      client.pushes().clear();  // the start-up's announcements
      const std::vector<std::optional<double>> all{kUnity, kUnity, kUnity};
      const std::vector<std::optional<double>> changed{kUnity - 6.02, std::nullopt, kUnity + 6.02};
      tour.show("The daemon chose " + first + ": three applications at 100 %", {first, all});
      if (tour.request({{"command", "setoutputdevice"}, {"device_uid", kSpeakers}})) {
        tour.show("Output on the built-in speakers", {kSpeakers, all});
      }
      if (tour.request({{"command", "set"}, {"pid", apps[0].pid}, {"gain", 0.5}})) {
        tour.show("Music at 50 % (6 dB down), the others untouched", {kSpeakers, {changed[0], kUnity, kUnity}});
      }
      if (tour.request({{"command", "set"}, {"pid", apps[1].pid}, {"mute", true}})) {
        tour.show("Video call muted", {kSpeakers, {changed[0], std::nullopt, kUnity}});
      }
      if (tour.request({{"command", "set"}, {"pid", apps[2].pid}, {"gain", 2.0}})) {
        tour.show("Game boosted to 200 % (6 dB up)", {kSpeakers, changed});
      }
      if (tour.request({{"command", "setoutputdevice"}, {"device_uid", kUsb}})) {
        tour.show("Output switched to the USB DAC: the same mix moves there", {kUsb, changed});
      }
      tour.hostctl({"remove", kUsb});
      tour.show("USB DAC unplugged: the daemon falls back to the built-in speakers", {kSpeakers, changed});
      tour.hostctl({"sleep"});
      tour.show("The machine sleeps: nothing plays", {std::nullopt, {}}, 500ms);
      tour.hostctl({"wake"});
      tour.show("Awake again: the mix is back, settings intact", {kSpeakers, changed});
      status = tour.failures() == 0 && !interrupted ? 0 : 1;
      if (interrupted) {
        std::cout << "\nTour stopped early.\n";
      } else if (status == 0) {
        std::cout << "\nTour complete: every step showed on the devices.\n";
      } else {
        std::cout << "\nTour complete, but " << tour.failures() << " step(s) did not show as expected.\n";
      }
    }
    std::cout << "Stopping everything ...\n";
  }
  return interrupted && !interactive ? 130 : status;
}
