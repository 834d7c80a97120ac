// A guided tour of Kestrella on the platform stand-in: simulated applications
// play through the virtual device, the daemon plays the mix on a simulated
// output device, and after each step the tour shows what the devices really
// played, application by application, and checks it against what the step
// should have done.
//
//   kestrella-demo                          run the tour and exit (1 when a step did not show)
//   kestrella-demo --interactive            leave everything running until Ctrl+C
//   kestrella-demo --keep                   keep the private tree (logs, state) afterwards
//   kestrella-demo --ui [--ui-dir D]        the same tour with the interface (`Kestrella`) running on
//                                           the desktop's display (else its own Xvfb); a PNG of
//                                           its panel after each step goes to D (kestrella-demo-ui)
//   kestrella-demo send [--socket P] LINE   send request lines to a daemon, print the replies
//
// Whatever ends the tour (its last step, Ctrl+C, SIGTERM, or a reader of its
// output that went away, as with `| head`), every process it started is
// stopped and the private tree is removed.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "kestrella_e2e/stack.hpp"
#include "kestrella_testing/build_tree.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};
// The first signal that ended the tour.
std::atomic<int> stop_signal{0};

void on_signal(int sig) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, sig);
  interrupted = true;
}

struct App {
  std::string name;
  std::string bundle_id;
  double frequency;
  std::uint32_t pid = 0;
};

constexpr const char* kVirtualDevice = "io.kestrella.device";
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

std::string volume_text(double gain) {
  if (gain <= 0.0) return "muted";
  return "volume " + std::to_string(int(std::lround(gain * 100.0))) + " %";
}

// What a step should leave behind: the device that plays and each
// application's level in what it is given (none = silent); no device =
// nothing plays. With an output gain, the device's own volume and mute must
// let that much through (0 = muted).
struct Expected {
  std::optional<std::string> device;
  std::vector<std::optional<double>> levels;
  std::optional<double> output_gain = std::nullopt;
};

class Tour {
 public:
  Tour(Stack& stack, LineClient& client, std::vector<App>& apps)
      : stack_(stack), client_(client), apps_(apps), live_(::isatty(STDOUT_FILENO) != 0) {}

  int failures() const { return failures_; }
  // Runs after every step with its title (the interface's pictures).
  std::function<void(const std::string&)> after_step;
  // Runs before the daemon is restarted (the interface marks its log, so its
  // picture can wait for the rows it lists again).
  std::function<void()> before_restart;
  void failed(const std::string& why) {
    ++failures_;
    std::cout << "   NOT AS EXPECTED: " << why << "\n";
  }

  std::vector<double> frequencies() const {
    std::vector<double> out;
    for (const auto& a : apps_) out.push_back(a.frequency);
    return out;
  }

  // An unplugged device (the host no longer knows it) plays nothing.
  DeviceLevels levels(const std::string& uid, double seconds) {
    return stack_.device_levels(uid, frequencies(), seconds).value_or(DeviceLevels{});
  }

  static DeviceLevels::Tone tone_of(const DeviceLevels& levels, const App& app) {
    const auto it = levels.tones.find(app.frequency);
    return it == levels.tones.end() ? DeviceLevels::Tone{} : it->second;
  }

  bool any_plays(const DeviceLevels& levels) const {
    for (const auto& a : apps_) {
      if (tone_of(levels, a).given > kSilent) return true;
    }
    return false;
  }

  // The simulated device with the loudest recent output.
  std::optional<std::string> playing_device() {
    std::optional<std::string> best;
    double best_db = kSilent;
    for (const auto& uid : kDevices) {
      for (const auto& [f, tone] : levels(uid, 0.25).tones) {
        if (tone.given > best_db) {
          best_db = tone.given;
          best = uid;
        }
      }
    }
    return best;
  }

  bool holds(const Expected& expected) {
    for (const auto& uid : kDevices) {
      const auto seen = levels(uid, 0.3);
      for (std::size_t i = 0; i < apps_.size(); ++i) {
        const double db = tone_of(seen, apps_[i]).given;
        const auto want = expected.device == uid ? expected.levels[i] : std::nullopt;
        if (want ? std::abs(db - *want) > kTolerance : db > kSilent) return false;
      }
      if (expected.device == uid && expected.output_gain && std::abs(seen.output_gain - *expected.output_gain) > 0.01) {
        return false;
      }
    }
    return true;
  }

  void live_line() {
    const auto device = playing_device();
    std::string line = "   live on " + device.value_or("(nothing plays)") + ": ";
    if (device) {
      const auto seen = levels(*device, 0.25);
      for (const auto& a : apps_) line += a.name + " " + level_text(tone_of(seen, a).given) + "   ";
      line += "(" + volume_text(seen.output_gain) + ")";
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
      failed("wanted " + describe(expected));
    }
    if (after_step) after_step(title);
  }

  std::string describe(const Expected& expected) const {
    if (!expected.device) return "nothing playing anywhere";
    std::string text = "on " + *expected.device + ":";
    for (std::size_t i = 0; i < apps_.size(); ++i) {
      text += " " + apps_[i].name + " " + (expected.levels[i] ? level_text(*expected.levels[i]) : "silent") + ",";
    }
    text.pop_back();
    if (expected.output_gain) text += ", out at " + volume_text(*expected.output_gain);
    return text + "; other devices silent";
  }

  // One row per device with what it is given, and under a device that
  // plays, what comes out of it after its own volume and mute.
  void table() {
    std::printf("   %-22s", "device");
    for (const auto& a : apps_) std::printf(" %15s", (a.name + " " + std::to_string(int(a.frequency))).c_str());
    std::printf("\n");
    for (const auto& uid : kDevices) {
      const auto seen = levels(uid, 0.5);
      std::printf("   %-22s", uid.c_str());
      for (const auto& a : apps_) std::printf(" %15s", level_text(tone_of(seen, a).given).c_str());
      std::printf("\n");
      if (!any_plays(seen)) continue;
      std::printf("   %-22s", ("  out, " + volume_text(seen.output_gain)).c_str());
      for (const auto& a : apps_) std::printf(" %15s", level_text(tone_of(seen, a).out).c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  // Sends a request and prints it with the reply; `shown` replaces the
  // reply's text (for long replies).
  std::optional<Json> ask(const Json& command, const std::function<std::string(const Json&)>& shown = {}) {
    std::cout << "\n   > " << command.dump() << "\n";
    auto reply = client_.request(command, 10s);
    std::cout << "   < " << (!reply ? std::string("(no reply)") : shown ? shown(*reply) : reply->dump()) << "\n";
    if (!reply || reply->value("status", std::string()) != "ok") {
      ++failures_;
      return std::nullopt;
    }
    return reply;
  }

  bool request(const Json& command) { return ask(command).has_value(); }

  void hostctl(const std::vector<std::string>& args) {
    std::cout << "\n   $ audiohostctl";
    for (const auto& a : args) std::cout << " " << a;
    std::cout << "\n";
    if (stack_.hostctl(args).is_null()) failed("the audio host refused");
  }

  // The service supervisor's tool, as a user would run it.
  bool launchctl(const std::vector<std::string>& args) {
    std::cout << "\n   $ launchctl";
    for (const auto& a : args) std::cout << " " << a;
    std::cout << "\n";
    std::vector<std::string> argv{(binaries::platform_bin() / "launchctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run(argv, stack_.env(), stack_.root() / "out", 30s);
    if (result.status != 0) {
      failed("launchctl exited with " + std::to_string(result.status) + ": " + result.err);
      return false;
    }
    return true;
  }

  // A new connection once the daemon's socket accepts again (after a restart).
  // Until the daemon lists every application of the tour as playing (a
  // daemon that has just started finds them again by their sound).
  bool all_playing_again() {
    return wait_until(
        [&] {
          if (interrupted) return true;
          const auto reply = client_.request({{"command", "list"}}, 5s);
          if (!reply || !(*reply).contains("data") || !(*reply)["data"].is_object()) return false;
          for (const auto& a : apps_) {
            const auto entry = (*reply)["data"].find(std::to_string(a.pid));
            if (entry == (*reply)["data"].end() || entry->value("audio_state", std::string()) != "playing") {
              return false;
            }
          }
          return true;
        },
        20s);
  }

  bool reconnect() {
    auto fresh = LineClient::connect(stack_.socket(), 20s);
    if (!fresh) {
      failed("the daemon's socket did not come back: " + fresh.error());
      return false;
    }
    client_ = std::move(*fresh);
    return true;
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
    static const std::set<std::string> skipped{"heartbeat",         "full_state_snapshot", "device_state_snapshot",
                                               "app_list_snapshot", "metadata_updated",    "audio_idle"};
    std::vector<std::string> shown;
    for (const auto& push : client_.pushes()) {
      const std::string tag = push.value("notification", std::string());
      if (tag.empty() || skipped.contains(tag)) continue;
      std::string text = tag;
      for (const char* key : {"device_uid", "pid", "reason", "volume", "mute", "awaiting_reconnect"}) {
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
        if (interrupted) return true;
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

// "list" replies map pids to entries; one line instead of the whole map.
std::string list_summary(const Json& reply) {
  const Json data = reply.value("data", Json::object());
  std::string text =
      "\"status\":\"" + reply.value("status", std::string()) + "\", " + std::to_string(data.size()) + " processes:";
  for (const auto& [pid, entry] : data.items()) {
    // The name arrives with the process's metadata, which may still be looked up.
    const Json metadata = entry.value("metadata", Json::object());
    const Json name = metadata.is_object() ? metadata.value("app_name", Json()) : Json();
    text += " " + (name.is_string() ? name.get<std::string>() : std::string("?")) + " (" + pid + ")";
  }
  return text;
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

void print_layout(Stack& stack, bool keep) {
  std::cout << "Private tree " << stack.root().string() << (keep ? " (kept afterwards)" : " (removed on exit)") << ":\n"
            << "  plug-in      "
            << (stack.root() / "Library/Audio/Plug-Ins/HAL" / binaries::plugin_bundle().filename()).string() << "\n"
            << "  application  " << (stack.root() / "Applications/Kestrella.app").string() << "\n"
            << "  LaunchAgent  " << stack.launch_agent().string() << "\n"
            << "  daemon       " << stack.installed_daemon().string() << "\n"
            << "  socket       " << stack.socket().string() << "\n"
            << "  logs         " << stack.log_dir().string() << "\n";
}

// What the interface needs to run against this tree rather than the user's
// own setup: the tree's home, a preferences folder and a runtime folder of
// its own (so nothing is written into the real ~/.config), and the tree's
// log folder. Creates the folders; the tour's interface and the line printed
// for --interactive use the same.
std::vector<std::string> interface_environment(const Stack& stack) {
  const auto config = stack.root() / "config";
  std::filesystem::create_directories(config / "Kestrella");
  const auto settings = config / "Kestrella/Kestrella.conf";
  if (!std::filesystem::exists(settings)) {
    std::ofstream(settings) << "[General]\nlaunchOnLogin=false\nstartMinimized=false\n";
  }
  const auto runtime = stack.root() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return {"HOME=" + stack.home().string(), "XDG_CONFIG_HOME=" + config.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          "KESTRELLA_LOG_DIR=" + stack.log_dir().string()};
}

std::string service_target() { return "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"; }

void print_how_to_drive(Stack& stack, const std::vector<App>& apps, const std::filesystem::path& self) {
  std::cout << "\nEverything is running. Drive it from another shell:\n"
            << "  export PATH=" << self.parent_path().string() << ":" << binaries::audiohostctl().parent_path().string()
            << ":" << binaries::platform_bin().string() << ":$PATH\n"
            << "  export PLATFORM_ROOT=" << stack.root().string()
            << " AUDIOHOST_SOCKET=" << stack.host_socket().string()
            << " KESTRELLA_SOCKET_PATH=" << stack.socket().string() << "\n"
            << "  # the daemon's socket (one JSON request per line):\n"
            << "  kestrella-demo send '{\"command\":\"list\"}'\n"
            << "  kestrella-demo send '{\"command\":\"set\",\"pid\":" << apps[0].pid << ",\"gain\":0.5}'   # "
            << apps[0].name << " at 50 %\n"
            << "  kestrella-demo send '{\"command\":\"setoutputdevice\",\"device_uid\":\"" << kUsb << "\"}'\n"
            << "  kestrella-demo send '{\"command\":\"setmastervolume\",\"volume\":0.5}'\n"
            << "  # the audio host (devices, power, what they played):\n"
            << "  audiohostctl list\n"
            << "  audiohostctl levels " << kSpeakers << " --freq 440 --freq 660 --freq 880\n"
            << "  audiohostctl remove " << kUsb << "     # unplug; `audiohostctl add " << kUsb << "` plugs it back\n"
            << "  audiohostctl sleep; audiohostctl wake\n"
            << "  # the service supervisor (restart the daemon):\n"
            << "  launchctl kickstart -k " << service_target() << "\n"
            << "  # the interface on your display (DISPLAY), with this tree's home, settings and logs:\n"
            << "  env";
  for (const auto& entry : interface_environment(stack)) std::cout << " " << entry;
  std::cout << " " << kestrella_testing::build_tree_path(KESTRELLA_DEMO_APP) << "\n"
            << "Application pids:";
  for (const auto& a : apps) std::cout << " " << a.name << "=" << a.pid;
  std::cout << "\nCtrl+C stops everything.\n";
}

// The interface on a display: the desktop's when DISPLAY names one that
// answers, else an Xvfb of its own. `Kestrella` runs with the tree's
// environment and its own preferences folder, shows its panel at launch,
// and kestrella-ui-grab saves the panel's picture after each step.
class InterfaceRun {
 public:
  InterfaceRun(Stack& stack, std::filesystem::path pictures) : stack_(stack), pictures_(std::move(pictures)) {}
  ~InterfaceRun() {
    app_.stop(10s);
    bus_.stop();
    xvfb_.stop();
  }

  bool start() {
    if (!choose_display()) return false;
    std::filesystem::create_directories(pictures_);
    auto env = stack_.env();
    for (auto& extra : interface_environment(stack_)) env.push_back(std::move(extra));
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("DISPLAY=" + display_);
    if (const auto bus = session_bus()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus);
    app_ = Process::spawn({kestrella_testing::build_tree_path(KESTRELLA_DEMO_APP)}, env,
                          stack_.root() / "out/Kestrella.out", stack_.root() / "out/Kestrella.err");
    std::cout << "Starting the interface (Kestrella) on display " << display_ << " ...\n";
    if (!wait_until([&] { return interrupted || !panel().empty(); }, 30s) || interrupted) {
      if (!interrupted) std::cerr << "The interface's panel did not show.\n";
      return false;
    }
    // The pointer of a display of our own goes to a corner, off the panel,
    // so no row shows as hovered in the pictures.
    if (xvfb_.pid() > 0) {
      run({"/usr/bin/xdotool", "mousemove", "1279", "799"}, display_env(), stack_.root() / "out", 10s);
    }
    std::cout << "Pictures of the panel go to " << std::filesystem::absolute(pictures_).string() << "\n";
    return true;
  }

  // The daemon is about to restart: the next picture waits until the
  // interface has connected again and lists these applications (its log
  // since now says so), as a user would wait for the rows to come back.
  void expect_rows_again(std::vector<std::string> names) {
    log_mark_ = interface_log().size();
    awaited_ = std::move(names);
  }

  // Saves the panel's picture for a step.
  void picture(const std::string& title) {
    if (!awaited_.empty()) {
      if (!wait_until([&] { return interrupted || lists_again(); }, 20s) && !interrupted) {
        std::cout << "   panel: the interface did not list the applications again within 20 s\n";
      }
      awaited_.clear();
    }
    std::string slug;
    for (char c : title) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!slug.empty() && slug.back() != '-') {
        slug += '-';
      }
      if (slug.size() >= 40) break;
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "%02d-", ++count_);
    const auto file = pictures_ / (prefix + slug + ".png");
    const std::string window = panel();
    const auto result =
        window.empty()
            ? RunResult{1, "", "no visible panel"}
            : run({kestrella_testing::build_tree_path(KESTRELLA_DEMO_GRAB), "--window", window, "--out", file.string()},
                  display_env(), stack_.root() / "out", 15s);
    if (result.status == 0) {
      std::cout << "   panel: " << file.string() << "\n";
    } else {
      std::cout << "   panel: no picture (" << result.err << ")\n";
    }
  }

 private:
  std::vector<std::string> display_env() const { return environment_with({"DISPLAY=" + display_}); }

  // Today's interface logs in the tree's log folder, in order.
  std::string interface_log() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(stack_.log_dir(), ec)) {
      if (entry.path().filename().string().starts_with("ui.")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += read_file(file);
    return text;
  }

  // Connected again since the mark, and the daemon's word on each awaited
  // application applied: a snapshot that lists them all, or a row for each.
  bool lists_again() const {
    const std::string log = interface_log();
    if (log.size() <= log_mark_) return false;
    const auto connected = log.find("Connected to daemon", log_mark_);
    if (connected == std::string::npos) return false;
    const std::string whole = "Received FullStateSnapshot: " + std::to_string(awaited_.size()) + " apps";
    if (log.find(whole, connected) != std::string::npos) return true;
    for (const auto& name : awaited_) {
      if (log.find("Added new playing app: " + name, connected) == std::string::npos) return false;
    }
    return true;
  }

  // The first visible window of the interface, as xdotool names it.
  std::string panel() const {
    const auto result = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "Kestrella"}, display_env(),
                            stack_.root() / "out", 10s);
    const auto end = result.out.find('\n');
    return result.status == 0 ? result.out.substr(0, end) : std::string();
  }

  // Without a session bus in the environment, the D-Bus library would
  // autolaunch one (dbus-launch) for the display, and it would outlive the
  // tour. The interface gets a bus of the tour's own instead, stopped with
  // it; when even that cannot start, an address that cannot be reached
  // keeps the library from autolaunching, and the interface runs without.
  std::optional<std::string> session_bus() {
    const char* desktop = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (desktop != nullptr && *desktop != '\0') return std::nullopt;
    const auto socket = stack_.root() / "out/session-bus";
    const std::string address = "unix:path=" + socket.string();
    try {
      bus_ = Process::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                            environment_with({}), stack_.root() / "out/session-bus.out",
                            stack_.root() / "out/session-bus.err");
    } catch (const std::exception&) {
      return address;
    }
    wait_until([&] { return interrupted || std::filesystem::exists(socket) || !bus_.running(); }, 10s);
    return address;
  }

  bool choose_display() {
    const char* desktop = std::getenv("DISPLAY");
    if (desktop != nullptr && *desktop != '\0') {
      display_ = desktop;
      if (run({"/usr/bin/xdotool", "getdisplaygeometry"}, display_env(), stack_.root() / "out", 10s).status == 0) {
        return true;
      }
    }
    int n = 90 + ::getpid() % 400;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      ++n;
    }
    display_ = ":" + std::to_string(n);
    std::cout << "No desktop display: starting Xvfb on " << display_ << " ...\n";
    xvfb_ = Process::spawn({"/usr/bin/Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                           environment_with({}), stack_.root() / "out/xvfb.out", stack_.root() / "out/xvfb.err");
    return wait_until([&] { return interrupted || std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)); },
                      15s) &&
           !interrupted;
  }

  Stack& stack_;
  std::filesystem::path pictures_;
  std::size_t log_mark_ = 0;
  std::vector<std::string> awaited_;
  std::string display_;
  Process xvfb_;
  Process bus_;
  Process app_;
  int count_ = 0;
};

// The interface's first launch: when the daemon manages the output device,
// it makes the virtual device the system's default output (the daemon keeps
// playing the mix on the real device it chose) and reloads the application
// list. From then on a restart of the daemon or a sleep and wake finds
// Kestrella as the system output and keeps the chosen device.
bool first_launch_of_the_interface(Tour& tour, Stack& stack) {
  std::cout << "\nThe interface's first launch: it asks whether the daemon manages the output device, and if so\n"
               "makes Kestrella the system's output device.\n";
  const auto manage = tour.ask({{"command", "getautomanageoutputdevice"}});
  if (!manage) return false;
  if (!manage->value("data", Json::object()).value("enabled", false)) {
    std::cout << "   the daemon leaves the output device alone; the system output stays as it is\n";
    return true;
  }
  if (!tour.ask({{"command", "setkestrellaassystemdefault"}})) return false;
  if (!tour.ask({{"command", "list"}}, list_summary)) return false;
  const bool is_default = wait_until([&] { return interrupted || stack.default_device() == kVirtualDevice; }, 5s);
  if (interrupted) return false;
  if (!is_default) {
    tour.failed(std::string("the system's default output is not ") + kVirtualDevice);
    return false;
  }
  std::cout << "   the system's default output device is now " << kVirtualDevice << "\n";
  return true;
}

int run_tour(Tour& tour, LineClient& client, std::vector<App>& apps) {
  const auto first = output_device(client).value_or(kHeadphones);
  client.pushes().clear();  // the start-up's announcements
  const std::vector<std::optional<double>> all{kUnity, kUnity, kUnity};
  const std::vector<std::optional<double>> changed{kUnity - 6.02, std::nullopt, kUnity + 6.02};
  tour.show("The daemon chose " + first + ": three applications at 100 %", {first, all});
  if (interrupted) return 1;
  if (tour.request({{"command", "setoutputdevice"}, {"device_uid", kSpeakers}})) {
    tour.show("Output on the built-in speakers", {kSpeakers, all});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "set"}, {"pid", apps[0].pid}, {"gain", 0.5}})) {
    tour.show("Music at 50 % (6 dB down), the others untouched", {kSpeakers, {changed[0], kUnity, kUnity}});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "set"}, {"pid", apps[1].pid}, {"mute", true}})) {
    tour.show("Video call muted", {kSpeakers, {changed[0], std::nullopt, kUnity}});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "set"}, {"pid", apps[2].pid}, {"gain", 2.0}})) {
    tour.show("Game boosted to 200 % (6 dB up)", {kSpeakers, changed});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "setmastervolume"}, {"volume", 0.5}})) {
    tour.show("Master volume 50 %: the speakers play the same mix 6 dB quieter", {kSpeakers, changed, 0.5});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "setmastermute"}, {"mute", true}})) {
    tour.show("Master mute: nothing comes out of the speakers (the mix still reaches them)", {kSpeakers, changed, 0.0});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "setmastervolume"}, {"volume", 1.0}})) {
    tour.show("Master volume 100 %, which also unmutes", {kSpeakers, changed, 1.0});
  }
  if (interrupted) return 1;
  if (tour.request({{"command", "setoutputdevice"}, {"device_uid", kUsb}})) {
    tour.show("Output switched to the USB DAC: the same mix moves there (at the DAC's own volume)", {kUsb, changed});
  }
  if (interrupted) return 1;
  tour.hostctl({"remove", kUsb});
  tour.show("USB DAC unplugged: the daemon falls back to the built-in speakers", {kSpeakers, changed});
  if (interrupted) return 1;
  tour.hostctl({"sleep"});
  tour.show("The machine sleeps: nothing plays", {std::nullopt, {}}, 500ms);
  if (interrupted) return 1;
  tour.hostctl({"wake"});
  tour.show("Awake again: the mix is back, settings intact", {kSpeakers, changed});
  if (interrupted) return 1;
  if (tour.request({{"command", "setoutputdevice"}, {"device_uid", kHeadphones}})) {
    tour.show("Output on the Bluetooth headphones", {kHeadphones, changed});
  }
  if (interrupted) return 1;
  if (tour.before_restart) tour.before_restart();
  if (tour.launchctl({"kickstart", "-k", service_target()}) && tour.reconnect() && tour.all_playing_again()) {
    tour.show("The daemon restarted: it finds the three applications again and keeps the headphones",
              {kHeadphones, changed});
  }
  return tour.failures() == 0 && !interrupted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A guided tour of Kestrella on the platform stand-in"};
  bool interactive = false;
  cli.add_flag("--interactive", interactive, "Leave everything running and print how to drive it");
  bool keep = false;
  cli.add_flag("--keep", keep, "Keep the private tree (logs, captures) after the tour");
  bool with_ui = false;
  cli.add_flag("--ui", with_ui, "Run the interface too and save a picture of its panel after each step");
  std::string ui_dir = "kestrella-demo-ui";
  cli.add_option("--ui-dir", ui_dir, "Where the panel's pictures go (with --ui)");
  auto* send = cli.add_subcommand("send", "Send request lines to a running daemon and print the replies");
  const char* env_socket = std::getenv("KESTRELLA_SOCKET_PATH");
  std::string socket = env_socket && *env_socket ? env_socket : "/tmp/kestrella.sock";
  std::vector<std::string> lines;
  send->add_option("--socket", socket, "The daemon's socket (default: $KESTRELLA_SOCKET_PATH)");
  send->add_option("lines", lines, "JSON requests, one per argument")->required();
  CLI11_PARSE(cli, argc, argv);
  if (send->parsed()) return send_lines(socket, lines);

  // Line by line also into a pipe (`| less` shows each step as it comes).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader of our output that goes away (`| head`, `| less` then q) ends
  // the tour like Ctrl+C does, instead of killing this process before it
  // could stop what it started.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }

  std::vector<App> apps{{"Music", "com.example.music", 440},
                        {"Video call", "com.example.videocall", 660},
                        {"Game", "com.example.game", 880}};
  int status = 1;
  std::filesystem::path kept;
  {
    Stack stack(StackOptions{.host_config = std::nullopt,
                             .install_app = true,
                             .install_plugin = true,
                             .env = {},
                             .keep_root = keep});
    if (keep) kept = stack.root();
    // Every phase below stops at once when a signal came; leaving this
    // block stops every process and removes the tree, also after an
    // exception (a tool that cannot start, a full disk).
    try {
      [&] {
        print_layout(stack, keep);
        std::cout << "Starting the audio host (speakers, USB DAC, Bluetooth headphones) ...\n";
        if (interrupted || !stack.start_host()) return;
        std::cout << "Installing the daemon as the user's LaunchAgent; the service supervisor starts it ...\n";
        if (interrupted || !stack.start_supervised_daemon()) return;
        for (auto& app : apps) {
          if (interrupted) return;
          std::cout << "Starting \"" << app.name << "\" (" << app.bundle_id << ", " << app.frequency
                    << " Hz at amplitude 0.25, i.e. -12 dB) on the Kestrella device\n";
          app.pid = static_cast<std::uint32_t>(stack
                                                   .start_player({.bundle_id = app.bundle_id,
                                                                  .app_name = app.name,
                                                                  .frequency = app.frequency,
                                                                  .amplitude = 0.25,
                                                                  .device = kVirtualDevice,
                                                                  .extra_args = {}})
                                                   .pid());
        }
        auto client = stack.client();
        Tour tour(stack, client, apps);
        if (!wait_listed(client, apps) || interrupted) {
          if (!interrupted) std::cerr << "The daemon did not list the three applications.\n";
          return;
        }
        // On a first launch the daemon gives Bluetooth devices a few seconds to
        // reconnect before it settles on an output device.
        std::cout << "First launch: the daemon waits for the devices to settle before it picks the output ...\n";
        const auto settled = [&] {
          return interrupted || stack.daemon_log_has("Fresh install: device selection complete");
        };
        if (!wait_until(settled, 15s) || interrupted) {
          if (!interrupted) std::cerr << "The daemon did not settle on an output device.\n";
          return;
        }
        std::unique_ptr<InterfaceRun> interface;
        if (with_ui) {
          interface = std::make_unique<InterfaceRun>(stack, ui_dir);
          if (!interface->start()) return;
          tour.after_step = [&](const std::string& title) { interface->picture(title); };
          tour.before_restart = [&] {
            std::vector<std::string> names;
            for (const auto& a : apps) names.push_back(a.name);
            interface->expect_rows_again(std::move(names));
          };
        }
        if (!first_launch_of_the_interface(tour, stack) || interrupted) return;

        if (interactive) {
          std::error_code ec;
          const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
          print_how_to_drive(stack, apps, ec ? std::filesystem::absolute(argv[0]) : self);
          while (!interrupted) {
            tour.live_line();
            if (!::isatty(STDOUT_FILENO)) std::cout << "\n";
            for (int i = 0; i < 10 && !interrupted; ++i) std::this_thread::sleep_for(100ms);
          }
          std::cout << "\n";
          status = 0;
          return;
        }
        status = run_tour(tour, client, apps);
        if (interrupted) {
          std::cout << "\nTour stopped early.\n";
        } else if (status == 0) {
          std::cout << "\nTour complete: every step showed on the devices.\n";
        } else {
          std::cout << "\nTour complete, but " << tour.failures() << " step(s) did not show as expected.\n";
        }
      }();
    } catch (const std::exception& error) {
      std::cerr << "The tour stopped: " << error.what() << "\n";
      status = 1;
    }
    std::cout << "Stopping everything ...\n" << std::flush;
  }
  if (keep) {
    // Said on stderr too when our output went away, so it is never lost.
    const std::string where = "The private tree stays at " + kept.string() + ": the daemon's logs in " +
                              (kept / "logs").string() + ", what each process printed in " + (kept / "out").string() +
                              ", the daemon's state under " +
                              (kept / "home/Library/Application Support/Kestrella").string() +
                              ". Remove it with: rm -rf " + kept.string() + "\n";
    std::cout << where << std::flush;
    if (!std::cout) std::cerr << where;
  }
  // Ctrl+C is how an interactive run ends; anything else that stopped the
  // tour shows in the exit status as the signal would have.
  const int sig = stop_signal;
  if (sig != 0 && !(interactive && sig != SIGPIPE)) return 128 + sig;
  return status;
}
