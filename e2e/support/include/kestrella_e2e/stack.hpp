#pragma once
// The whole system on the platform stand-in, in a private tree: the audio
// host with its simulated devices and the plug-in bundle in its plug-in
// folder, "/Applications/Kestrella.app", the daemon, simulated players, and
// the host's control CLI for plugging, sleeping and measuring.
//
// The tree links "/usr/libexec/PlistBuddy" and "/bin/launchctl" to the
// stand-in tools, where platform::map_path finds them.
//
// Every process gets the same environment: PLATFORM_ROOT (fixed paths and
// shared-memory names), AUDIOHOST_SOCKET, HOME inside the root,
// KESTRELLA_SOCKET_PATH and KESTRELLA_LOG_DIR.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrella_e2e/line_client.hpp"
#include "kestrella_e2e/process.hpp"

namespace kestrella_e2e {

namespace binaries {
std::filesystem::path audio_host();
std::filesystem::path audiohostctl();
std::filesystem::path platform_player();
std::filesystem::path daemon();
std::filesystem::path plugin_bundle();
// Folder holding launchd-agent and launchctl.
std::filesystem::path platform_bin();
std::filesystem::path plist_tool();
}  // namespace binaries

struct StackOptions {
  // Device configuration for the host (its --config); none = built-in devices.
  std::optional<Json> host_config;
  bool install_app = true;
  bool install_plugin = true;
  // Extra "NAME=value" entries for every process.
  std::vector<std::string> env;
  // Keep the tree after the stack ends (for looking at logs).
  bool keep_root = false;
};

// A machine with one output device (two channels, 48 kHz, 512-frame
// periods) that is also the default; `transport` is the host's four-letter
// code ("usb ", "bltn", "blue", ...).
StackOptions one_device_machine(const std::string& uid, const std::string& transport = "usb ");

struct PlayerOptions {
  std::string bundle_id;
  // When set, the player runs from "/Applications/<app_name>.app" with an
  // Info.plist naming it, so the daemon attributes it like a real application.
  std::optional<std::string> app_name;
  double frequency = 440.0;
  double amplitude = 0.25;
  std::optional<std::string> device;
  std::vector<std::string> extra_args;
};

// What a simulated device played over a recent window: each tone's level in
// the signal given to the device and in what comes out of it after the
// device's own volume and mute (dBFS, channel 0; -200 for silence).
struct DeviceLevels {
  struct Tone {
    double given = -200.0;
    double out = -200.0;
  };
  std::map<double, Tone> tones;
  // The device's volume and mute as an amplitude factor (0 when muted).
  double output_gain = 1.0;
};

class Stack {
 public:
  explicit Stack(StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path socket() const { return root_ / "kestrella.sock"; }
  std::filesystem::path host_socket() const { return root_ / "audio-host.sock"; }
  std::filesystem::path log_dir() const { return root_ / "logs"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path state_file() const;
  // Writes the state file a daemon that ran before would have left (fresh
  // install done, follow-system, no applications yet), with `fields`
  // replacing its defaults; the daemon then starts on that device at once
  // instead of waiting for devices as on a first launch.
  void write_saved_state(const Json& fields) const;
  std::vector<std::string> env() const;

  // Starts the host and waits until it answers; false with the reason logged
  // to stderr otherwise.
  bool start_host(const std::vector<std::string>& extra_args = {});
  // Starts the daemon and waits until its socket accepts.
  bool start_daemon(const std::vector<std::string>& extra_args = {});
  // Installs the daemon the way the installer does (executable under
  // "~/Library/Application Support/Kestrella/bin", LaunchAgent
  // "io.kestrella.daemon" with KeepAlive) and starts the user's service
  // supervisor, which starts it; waits until the socket accepts.
  bool start_supervised_daemon();
  // Starts the user's service supervisor with no job installed (an
  // installer then loads the daemon through launchctl); waits until it
  // answers launchctl.
  bool start_user_supervisor();
  // The pid of the supervised daemon according to `launchctl print`.
  std::optional<pid_t> supervised_daemon_pid();
  std::filesystem::path installed_daemon() const;
  std::filesystem::path launch_agent() const;
  Process& supervisor() { return supervisor_; }
  void stop_daemon();  // SIGTERM and wait
  void kill_daemon();  // SIGKILL and wait
  Process& daemon() { return daemon_; }
  Process& host() { return host_; }

  // Lays out "/Applications/<name>.app" around a copy of the player.
  std::filesystem::path install_player_app(const std::string& name, const std::string& bundle_id);
  // Starts a player (its output files are named after the bundle id).
  Process& start_player(const PlayerOptions& options);
  void stop_players();

  // `audiohostctl --json <args...>`; the parsed reply, or null.
  Json hostctl(const std::vector<std::string>& args);
  // Level of a tone in what the device played over the last `seconds`
  // (dBFS, channel 0); none when the host did not answer.
  std::optional<double> tone_dbfs(const std::string& device_uid, double frequency, double seconds = 0.5);
  std::map<double, double> tones_dbfs(const std::string& device_uid, const std::vector<double>& frequencies,
                                      double seconds = 0.5);
  // Like tones_dbfs, with what comes out of the device too; none when the
  // host did not answer (an unplugged device, say).
  std::optional<DeviceLevels> device_levels(const std::string& device_uid, const std::vector<double>& frequencies,
                                            double seconds = 0.5);
  // The default output device's UID according to the host.
  std::optional<std::string> default_device();

  // The machine's side of the installer helper, as root: a user database
  // ("/etc/passwd": root, and nobody with a home under "/Users"), a shared
  // "/tmp", the package and host tools where the helper runs them, the
  // administrator-script runner ("/usr/libexec/authexec"), and the
  // application bundle as the build assembles it (KestrellaInstaller, its
  // property list, the build's maker key in its Info.plist: the key the
  // plug-in bundle is signed with) with the client probe as the application.
  void install_installer_app();
  // Starts the system supervisor ("launchd-agent --system") with the audio
  // host as its system job "com.apple.audio.coreaudiod" (kept alive);
  // `approve_all` approves application registrations as they are made.
  // Use instead of start_host(). Waits until the host answers.
  bool start_system(bool approve_all = false);
  Process& system_supervisor() { return system_supervisor_; }
  // The secret key packages for the bundle's helper are signed with.
  const std::string& package_secret_key() const { return package_secret_key_; }
  std::filesystem::path app_bundle() const { return root_ / "Applications/Kestrella.app"; }
  std::filesystem::path installer_log() const { return root_ / "var/log/kestrella/installer.log"; }
  // Runs the client probe from the bundle with `steps`; as `uid` when given.
  RunResult installer_probe(const std::vector<std::string>& steps, std::optional<uid_t> uid = std::nullopt);

  LineClient client();
  std::string daemon_log() const;
  bool daemon_log_has(const std::string& text) const { return daemon_log().find(text) != std::string::npos; }
  // The plug-in's log: it runs inside the audio host and writes to the same
  // log folder as the daemon.
  std::string driver_log() const;
  bool driver_log_has(const std::string& text) const { return driver_log().find(text) != std::string::npos; }

 private:
  StackOptions options_;
  std::filesystem::path root_;
  Process host_;
  Process daemon_;
  Process supervisor_;
  Process system_supervisor_;
  std::string package_secret_key_;
  std::vector<Process> players_;
  int run_counter_ = 0;
};

}  // namespace kestrella_e2e
