// A guided tour of Kestrella on the platform stand-in: simulated applications
// play through the virtual device, the daemon plays the mix on a simulated
// output device, and after each step the tour shows what that device really
// played, application by application.
//
//   kestrella-demo                 run the tour and exit
//   kestrella-demo --interactive   leave everything running until Ctrl+C

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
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
constexpr double kSilent = -60.0;

std::string level_text(double db) {
  if (db <= kSilent) return "   silent";
  char text[32];
  std::snprintf(text, sizeof(text), "%6.1f dB", db);
  return text;
}

class Tour {
 public:
  Tour(Stack& stack, std::vector<App>& apps) : stack_(stack), apps_(apps) {}

  bool sleep_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      if (interrupted) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::vector<double> frequencies() const {
    std::vector<double> out;
    for (const auto& a : apps_) out.push_back(a.frequency);
    return out;
  }

  // A live level line for a while, then the table of the last half second.
  void show(const std::string& title, std::chrono::milliseconds settle = 1500ms) {
    std::cout << "\n== " << title << "\n";
    const auto end = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < end && !interrupted) {
      const auto device = playing_device();
      std::string line = "   live on " + device.value_or("(nothing playing)") + ": ";
      if (device) {
        const auto levels = stack_.tones_dbfs(*device, frequencies(), 0.25);
        for (const auto& a : apps_) line += a.name + " " + level_text(levels.count(a.frequency) ? levels.at(a.frequency) : -200) + "  ";
      }
      std::cout << "\r" << line << "\x1b[K" << std::flush;
      std::this_thread::sleep_for(250ms);
    }
    std::cout << "\r\x1b[K";
    table();
  }

  // The simulated device with the loudest recent output.
  std::optional<std::string> playing_device() {
    std::optional<std::string> best;
    double best_db = kSilent;
    for (const char* uid : {kSpeakers, kUsb, kHeadphones}) {
      const auto levels = stack_.tones_dbfs(uid, frequencies(), 0.25);
      for (const auto& [f, db] : levels) {
        if (db > best_db) {
          best_db = db;
          best = uid;
        }
      }
    }
    return best;
  }

  void table() {
    std::printf("   %-22s", "device");
    for (const auto& a : apps_) std::printf(" %12s", (a.name + " " + std::to_string(int(a.frequency))).c_str());
    std::printf("\n");
    for (const char* uid : {kSpeakers, kUsb, kHeadphones}) {
      const auto levels = stack_.tones_dbfs(uid, frequencies(), 0.5);
      std::printf("   %-22s", uid);
      for (const auto& a : apps_) {
        const double db = levels.count(a.frequency) ? levels.at(a.frequency) : -200;
        std::printf(" %12s", level_text(db).c_str());
      }
      std::printf("\n");
    }
  }

  bool request(LineClient& client, const Json& command) {
    std::cout << "   > " << command.dump() << "\n";
    const auto reply = client.request(command, 10s);
    std::cout << "   < " << (reply ? reply->dump() : std::string("(no reply)")) << "\n";
    return reply && reply->value("status", std::string()) == "ok";
  }

 private:
  Stack& stack_;
  std::vector<App>& apps_;
};

// Waits until the daemon lists every application's process.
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A guided tour of Kestrella on the platform stand-in"};
  bool interactive = false;
  cli.add_flag("--interactive", interactive, "Leave everything running and print how to drive it");
  bool keep = false;
  cli.add_flag("--keep", keep, "Keep the private tree (logs, captures) after the tour");
  CLI11_PARSE(cli, argc, argv);

  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  std::vector<App> apps{{"Music", "com.example.music", 440},
                        {"Video call", "com.example.videocall", 660},
                        {"Game", "com.example.game", 880}};
  int status = 0;
  {
    Stack stack(StackOptions{.host_config = std::nullopt, .install_app = true, .install_plugin = true, .env = {},
                             .keep_root = keep});
    std::cout << "Private tree: " << stack.root() << "\n";
    std::cout << "Starting the audio host (speakers, USB DAC, Bluetooth headphones) ...\n";
    if (!stack.start_host()) return 1;
    std::cout << "Installing and starting the daemon under the service supervisor ...\n";
    if (!stack.start_supervised_daemon()) return 1;
    for (auto& app : apps) {
      std::cout << "Starting player \"" << app.name << "\" (" << app.bundle_id << ", " << app.frequency
                << " Hz, amplitude 0.25) on the Kestrella device\n";
      app.pid = static_cast<std::uint32_t>(
          stack
              .start_player({.bundle_id = app.bundle_id, .app_name = app.name, .frequency = app.frequency,
                             .amplitude = 0.25, .device = "io.kestrella.device", .extra_args = {}})
              .pid());
    }
    auto client = stack.client();
    Tour tour(stack, apps);
    if (!wait_listed(client, apps)) {
      std::cerr << "The daemon did not list the three applications.\n";
      status = 1;
    }

    if (status == 0 && interactive) {
      std::cout << "\nEverything is running. Drive it from another shell:\n"
                << "  export PLATFORM_ROOT=" << stack.root().string() << " AUDIOHOST_SOCKET=" << stack.host_socket().string()
                << "\n"
                << "  " << binaries::audiohostctl().string() << " levels " << kSpeakers << " --freq 440 --freq 660 --freq 880\n"
                << "  " << binaries::audiohostctl().string() << " remove " << kUsb << "   # unplug\n"
                << "  echo '{\"command\":\"set\",\"pid\":" << apps[0].pid << ",\"gain\":0.5}' | socat - UNIX-CONNECT:"
                << stack.socket().string() << "\n"
                << "Daemon socket: " << stack.socket().string() << "   logs: " << stack.log_dir().string() << "\n"
                << "Ctrl+C stops everything.\n";
      tour.show("Now playing", 1000ms);
      while (!interrupted) std::this_thread::sleep_for(200ms);
    } else if (status == 0) {
      bool ok = true;
      ok = ok && tour.request(client, {{"command", "setoutputdevice"}, {"device_uid", kSpeakers}});
      tour.show("Three applications at 100 % on the speakers");
      ok = ok && tour.request(client, {{"command", "set"}, {"pid", apps[0].pid}, {"gain", 0.5}});
      tour.show("Music at 50 % (6 dB down)");
      ok = ok && tour.request(client, {{"command", "set"}, {"pid", apps[1].pid}, {"mute", true}});
      tour.show("Video call muted");
      ok = ok && tour.request(client, {{"command", "set"}, {"pid", apps[2].pid}, {"gain", 2.0}});
      tour.show("Game boosted to 200 % (6 dB up)");
      ok = ok && tour.request(client, {{"command", "setoutputdevice"}, {"device_uid", kUsb}});
      tour.show("Output switched to the USB DAC");
      std::cout << "\n   $ audiohostctl remove " << kUsb << "   (unplugging the USB DAC)\n";
      stack.hostctl({"remove", kUsb});
      tour.show("USB DAC unplugged: the daemon fell back", 3000ms);
      std::cout << "\n   $ audiohostctl sleep; audiohostctl wake\n";
      stack.hostctl({"sleep"});
      tour.sleep_for(1000ms);
      stack.hostctl({"wake"});
      tour.show("After sleep and wake", 3000ms);
      status = ok && !interrupted ? 0 : 1;
      std::cout << (status == 0 ? "\nTour complete.\n" : "\nTour stopped early.\n");
    }
    std::cout << "Stopping everything ...\n";
  }
  return status;
}
