/*
 * Builds a private machine in a temporary directory and runs the audio host, the daemon, players
 * and service supervisors inside it. The constructor only lays out the tree; the start methods
 * then spawn programs with the environment from env, which points them to this root and its
 * sockets. Questions about sound go through hostctl, so the host has to be up before the level
 * methods give anything, while client opens a line to the daemon. The destructor takes the
 * processes down in a fixed order and then removes the tree, unless the options keep it.
 */
#include "kestrella_e2e/stack.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string_view>

#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/shared_memory.hpp"
#include "platform/paths.h"

namespace kestrella_e2e {

namespace fs = std::filesystem;

namespace binaries {
fs::path audio_host() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_AUDIO_HOST); }
fs::path audiohostctl() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_AUDIOHOSTCTL); }
fs::path platform_player() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_PLATFORM_PLAYER); }
fs::path daemon() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_DAEMON); }
fs::path plugin_bundle() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_PLUGIN_BUNDLE); }
fs::path platform_bin() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_PLATFORM_BIN); }
fs::path plist_tool() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_PLIST_TOOL); }
fs::path app_bundle() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_APP_BUNDLE); }
fs::path package_secret_key() { return kestrella_testing::build_tree_path(KESTRELLA_E2E_PACKAGE_SECRET_KEY); }
}  // namespace binaries

namespace {

// Together with the process id it gives each Stack its own root, also when several live in one
// test program.
std::atomic<int> stack_counter{0};

}  // namespace

Stack::Stack(StackOptions options) : options_(std::move(options)) {
  // Short: the socket paths inside must fit a Unix socket address.
  root_ = fs::temp_directory_path() / ("ke2e-" + std::to_string(::getpid()) + "-" + std::to_string(stack_counter++));
  // An earlier run with the same process id may have left its tree, and the copies and symlinks
  // below fail on paths that exist.
  fs::remove_all(root_);
  fs::create_directories(home());
  fs::create_directories(log_dir());
  // The spawned programs write here. Opening a log creates the file but not its directory, so this
  // must come before any start method.
  fs::create_directories(root_ / "out");
  fs::create_directories(root_ / "Library/Audio/Plug-Ins/HAL");
  if (options_.install_plugin) {
    fs::copy(binaries::plugin_bundle(), root_ / "Library/Audio/Plug-Ins/HAL" / binaries::plugin_bundle().filename(),
             fs::copy_options::recursive);
  }
  if (options_.install_app) fs::create_directories(root_ / "Applications/Kestrella.app/Contents/MacOS");
  // The system's property-list reader, where the daemon looks for it.
  fs::create_directories(root_ / "usr/libexec");
  fs::create_symlink(binaries::plist_tool(), root_ / "usr/libexec/PlistBuddy");
  // The service manager's tool, where "/bin/launchctl" maps to.
  fs::create_directories(root_ / "bin");
  fs::create_symlink(binaries::platform_bin() / "launchctl", root_ / "bin/launchctl");
  // A process that loads the plug-in keeps the leak checker away from the
  // module's thread-local storage (a known misreading in this toolchain).
  // Without the TLS scan, the C library's per-thread exit lists look leaked too.
  std::ofstream(root_ / "lsan.supp") << "leak:_dl_resize_dtv\nleak:_dl_allocate_tls\nleak:__cxa_thread_atexit_impl\n";
}

namespace {

// One step of a clean-up that must not stop the others: a destructor that
// threw would end the test program and leave every process and the tree.
template <typename Step>
void clean_up(const char* what, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& error) {
    std::cerr << "stack clean-up: " << what << " failed: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "stack clean-up: " << what << " failed\n";
  }
}

}  // namespace

// The supervisors get 15 s because they have jobs of their own to end, and one that is killed can
// no longer do that. The directly started daemon_ and host_ come after them, and the tree goes
// last since hostctl still writes files in it.
Stack::~Stack() {
  clean_up("stopping the players", [&] { players_.clear(); });
  // Its jobs (the host, the helper) end with it.
  clean_up("stopping the system supervisor", [&] { system_supervisor_.stop(15s); });
  // The supervisor stops its jobs (the daemon) when it ends.
  clean_up("stopping the user supervisor", [&] { supervisor_.stop(15s); });
  clean_up("stopping the daemon", [&] { daemon_.stop(); });
  // start_host sets host_. Under start_system the host is a job of the supervisor and ends with
  // it, so there is nothing left to ask here.
  if (host_.pid() > 0) {
    // Asked first, so that it unlinks what it made; stopped in any case.
    clean_up("asking the audio host to quit", [&] { hostctl({"quit"}); });
    clean_up("stopping the audio host", [&] { host_.stop(); });
  }
  // A process killed on the way out (or the whole tree, when a test kills
  // it) had no chance to unlink its ring or stream memory.
  ::shm_unlink(platform::map_shm_name("/kestrella_audio_ring", root_.string()).c_str());
  clean_up("removing orphaned shared memory", [] { kestrella_testing::remove_orphaned_shared_memory(); });
  if (!options_.keep_root) {
    std::error_code failed;
    fs::remove_all(root_, failed);
    if (failed) std::cerr << "stack clean-up: removing " << root_.string() << " failed: " << failed.message() << "\n";
  }
}

// uid names both the default output and the one device, so the default is a device that exists. A
// buffer of 512 frames at 48000 Hz lasts about 10.7 ms.
StackOptions one_device_machine(const std::string& uid, const std::string& transport) {
  StackOptions options;
  options.host_config = Json{{"default_output", uid},
                             {"capture_seconds", 4},
                             {"devices", Json::array({Json{{"uid", uid},
                                                           {"name", "Speaker"},
                                                           {"transport", transport},
                                                           {"channels", 2},
                                                           {"nominal_rate", 48000},
                                                           {"buffer_frames", 512}}})}};
  return options;
}

// Writes a full state of defaults and lets fields override them key by key: {"sample_rate": 44100}
// changes that one entry. An object such as settings is replaced whole, not merged. A file already
// there is overwritten.
void Stack::write_saved_state(const Json& fields) const {
  Json state{{"settings", Json::object()},
             {"metadata", Json::object()},
             {"enabled", true},
             {"auto_manage_output_device", true},
             {"known_devices", Json::object()},
             {"device_switching_strategy", "follow_system"},
             {"bluetooth_grace_period_secs", 2},
             {"allow_virtual_devices", false},
             {"fresh_install_complete", true},
             {"native_sample_rate", false},
             {"sample_rate", 48000}};
  state.update(fields);
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << state.dump(2);
}

fs::path Stack::state_file() const {
  return home() / "Library" / "Application Support" / "Kestrella" / "daemon_state.json";
}

// Entries here win over the inherited environment. A name without '=' removes the variable, which
// is how KESTRELLA_SHM_NAME is kept out. PATH begins with platform_bin, so its tools are found
// before the system's own of the same name.
std::vector<std::string> Stack::env() const {
  std::vector<std::string> overrides{
      "PLATFORM_ROOT=" + root_.string(),
      "AUDIOHOST_SOCKET=" + host_socket().string(),
      "HOME=" + home().string(),
      // The stack's user keeps preferences in its own home, not wherever
      // the test runner's configuration folder points (named, not unset, so
      // that callers who merge this list into their environment again keep it).
      "XDG_CONFIG_HOME=" + (home() / ".config").string(),
      "KESTRELLA_SOCKET_PATH=" + socket().string(),
      "KESTRELLA_LOG_DIR=" + log_dir().string(),
      "KESTRELLA_WORKER_THREADS=2",
      "LSAN_OPTIONS=use_tls=0:suppressions=" + (root_ / "lsan.supp").string(),
      "KESTRELLA_SHM_NAME",
      "PATH=" + binaries::platform_bin().string() + ":" +
          std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
  };
  overrides.insert(overrides.end(), options_.env.begin(), options_.env.end());
  return environment_with(overrides);
}

bool Stack::start_host(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{binaries::audio_host().string(), "--socket", host_socket().string()};
  if (options_.host_config) {
    const fs::path config = root_ / "devices.json";
    std::ofstream(config) << options_.host_config->dump(2);
    argv.insert(argv.end(), {"--config", config.string()});
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  host_ = Process::spawn(argv, env(), root_ / "out/host.out", root_ / "out/host.err");
  // running comes first so that a host that has died is not asked. Each hostctl call can itself
  // take 10 s or more, so the 15 s can be overrun.
  const bool ok = wait_until([&] { return host_.running() && hostctl({"status"}).is_object(); }, 15s);
  if (!ok) std::cerr << "audio host did not come up:\n" << read_file(root_ / "out/host.err") << "\n";
  return ok;
}

// When restarting, call stop_daemon or kill_daemon first: the new process is spawned before the
// assignment stops the one held in daemon_.
bool Stack::start_daemon(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{binaries::daemon().string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  daemon_ = Process::spawn(argv, env(), root_ / "out/daemon.out", root_ / "out/daemon.err");
  const bool ok = wait_until(
                      [&] {
                        // True only ends the wait early when the daemon has died; the running
                        // check after the wait then turns it into a failure.
                        if (!daemon_.running()) return true;
                        return LineClient::connect(socket(), 0ms).has_value();
                      },
                      15s) &&
                  daemon_.running();
  if (!ok) std::cerr << "daemon did not come up:\n" << read_file(root_ / "out/daemon.err") << "\n";
  return ok;
}

fs::path Stack::installed_daemon() const {
  return home() / "Library/Application Support/Kestrella/bin/kestrella-daemon";
}

fs::path Stack::launch_agent() const { return home() / "Library/LaunchAgents/io.kestrella.daemon.plist"; }

// Runs the daemon as a service: copies it to its installed path, writes its launch agent and
// starts the user supervisor. KeepAlive asks the supervisor to start it again after it ends, so
// killing it once does not keep it down.
bool Stack::start_supervised_daemon() {
  fs::create_directories(installed_daemon().parent_path());
  fs::copy_file(binaries::daemon(), installed_daemon(), fs::copy_options::overwrite_existing);
  fs::create_directories(launch_agent().parent_path());
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the supervisor starts. The logs go to the same files as with start_daemon, and a failed
  // start prints the error log.
  std::ofstream(launch_agent()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>io.kestrella.daemon</string>
  <key>ProgramArguments</key><array><string>)"
                                << installed_daemon().string() << R"(</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>ThrottleInterval</key><integer>1</integer>
  <key>StandardOutPath</key><string>)"
                                << (root_ / "out/daemon.out").string() << R"(</string>
  <key>StandardErrorPath</key><string>)"
                                << (root_ / "out/daemon.err").string() << R"(</string>
</dict>
</plist>
)";
  supervisor_ = Process::spawn({(binaries::platform_bin() / "launchd-agent").string()}, env(),
                               root_ / "out/supervisor.out", root_ / "out/supervisor.err");
  const bool ok = wait_until([&] { return LineClient::connect(socket(), 0ms).has_value(); }, 20s);
  if (!ok) {
    std::cerr << "supervised daemon did not come up:\n"
              << read_file(root_ / "out/supervisor.err") << read_file(root_ / "out/daemon.err") << "\n";
  }
  return ok;
}

// Unlike start_supervised_daemon it installs no daemon, so there is no socket to wait for. Instead
// it counts as up once launchctl can print the user's domain and exits with 0.
bool Stack::start_user_supervisor() {
  supervisor_ = Process::spawn({(binaries::platform_bin() / "launchd-agent").string()}, env(),
                               root_ / "out/supervisor.out", root_ / "out/supervisor.err");
  const std::string domain = "gui/" + std::to_string(::getuid());
  const bool ok = wait_until(
      [&] {
        return run({(binaries::platform_bin() / "launchctl").string(), "print", domain}, env(), root_ / "out").status ==
               0;
      },
      20s);
  if (!ok) std::cerr << "the user's supervisor did not come up:\n" << read_file(root_ / "out/supervisor.err") << "\n";
  return ok;
}

std::optional<pid_t> Stack::supervised_daemon_pid() {
  const auto result = run({(binaries::platform_bin() / "launchctl").string(), "print",
                           "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"},
                          env(), root_ / "out", 10s);
  const auto at = result.out.find("pid = ");
  if (result.status != 0 || at == std::string::npos) return std::nullopt;
  // Skips the 6 characters of "pid = "; stol then stops at the first character that is not a
  // digit, so "pid = 4242" and a line break give 4242.
  return static_cast<pid_t>(std::stol(result.out.substr(at + 6)));
}

void Stack::stop_daemon() { daemon_.stop(10s); }

// SIGKILL leaves the daemon no chance to clean up, unlike stop_daemon. The wait reaps it, so that
// its exit is recorded before the caller goes on.
void Stack::kill_daemon() {
  daemon_.signal(SIGKILL);
  daemon_.wait(5s);
}

fs::path Stack::install_player_app(const std::string& name, const std::string& bundle_id) {
  std::string executable = name;
  std::erase(executable, ' ');
  const fs::path contents = root_ / "Applications" / (name + ".app") / "Contents";
  const fs::path binary = contents / "MacOS" / executable;
  // A name installed before is used as it is, so a second call with another bundle_id leaves the
  // first Info.plist in place.
  if (fs::exists(binary)) return binary;
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  // A copy, not a link: the daemon finds the application from the path of
  // the running executable.
  fs::copy_file(binaries::platform_player(), binary);
  std::ofstream(contents / "Resources" / (executable + ".icns")) << "icon";
  std::ofstream(contents / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>)" << bundle_id
                                         << R"(</string>
  <key>CFBundleName</key><string>)" << name
                                         << R"(</string>
  <key>CFBundleDisplayName</key><string>)"
                                         << name << R"(</string>
  <key>CFBundleExecutable</key><string>)" << executable
                                         << R"(</string>
  <key>CFBundleIconFile</key><string>)" << executable
                                         << R"(</string>
</dict>
</plist>
)";
  return binary;
}

// The process belongs to players_ and ends at stop_players or with the stack, so do not keep the
// reference beyond that. With app_name the player runs from an installed bundle, otherwise from
// the build tree.
Process& Stack::start_player(const PlayerOptions& options) {
  const fs::path program =
      options.app_name ? install_player_app(*options.app_name, options.bundle_id) : binaries::platform_player();
  std::vector<std::string> argv{program.string(),
                                "--socket",
                                host_socket().string(),
                                "--bundle-id",
                                options.bundle_id,
                                "--frequency",
                                std::to_string(options.frequency),
                                "--amplitude",
                                std::to_string(options.amplitude)};
  if (options.device) argv.insert(argv.end(), {"--device", *options.device});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // The count keeps the logs of players with the same bundle_id apart. After stop_players it
  // starts at 0 again, and a later player can append to an earlier file.
  const std::string tag = "player-" + options.bundle_id + "-" + std::to_string(players_.size());
  players_.push_back(Process::spawn(argv, env(), root_ / "out" / (tag + ".out"), root_ / "out" / (tag + ".err")));
  return players_.back();
}

// Each Process stops its child as it is destroyed, with up to 2 s between SIGTERM and SIGKILL.
void Stack::stop_players() { players_.clear(); }

// Null stands for each of these failures: the tool did not finish in 10 s, exited with an error or
// printed something other than JSON. None of them throws, which lets wait_until call this again
// and again while the host comes up.
Json Stack::hostctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{binaries::audiohostctl().string(), "--socket", host_socket().string(), "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run(argv, env(), root_ / "out", 10s);
  if (result.status != 0) return nullptr;
  Json reply = Json::parse(result.out, nullptr, false);
  return reply.is_discarded() ? Json(nullptr) : reply;
}

// Gives the level of each frequency on the first channel. An empty map can mean that the host did
// not answer; a tone without a numeric level is left out.
std::map<double, double> Stack::tones_dbfs(const std::string& device_uid, const std::vector<double>& frequencies,
                                           double seconds) {
  std::vector<std::string> args{"levels", device_uid, "--seconds", std::to_string(seconds)};
  for (double f : frequencies) args.insert(args.end(), {"--freq", std::to_string(f)});
  const Json reply = hostctl(args);
  std::map<double, double> out;
  if (!reply.is_object()) return out;
  // A device that stopped keeps its last capture; what it plays now is silence.
  const bool running = reply.value("running", true);
  for (const auto& tone : reply.value("tones", Json::array())) {
    const auto& db = tone["dbfs"];
    if (db.is_array() && !db.empty() && db[0].is_number()) {
      // The key is the frequency in the host's reply, which need not equal the passed double to
      // the last bit, so a lookup by the passed value can miss. -200.0 stands for silence.
      out[tone["frequency"].get<double>()] = running ? db[0].get<double>() : -200.0;
    }
  }
  return out;
}

// Like tones_dbfs, but reads both dbfs and output_dbfs for each tone, and tells a host that did
// not answer (no value) from one that reported no tones (an empty map).
std::optional<DeviceLevels> Stack::device_levels(const std::string& device_uid, const std::vector<double>& frequencies,
                                                 double seconds) {
  std::vector<std::string> args{"levels", device_uid, "--seconds", std::to_string(seconds)};
  for (double f : frequencies) args.insert(args.end(), {"--freq", std::to_string(f)});
  const Json reply = hostctl(args);
  if (!reply.is_object()) return std::nullopt;
  DeviceLevels levels;
  const auto gains = reply.value("output_gain", Json::array());
  if (!gains.empty() && gains[0].is_number()) levels.output_gain = gains[0].get<double>();
  // A device that stopped keeps its last capture; what it plays now is silence.
  const bool running = reply.value("running", true);
  auto first = [](const Json& values) {
    return values.is_array() && !values.empty() && values[0].is_number() ? values[0].get<double>() : -200.0;
  };
  for (const auto& tone : reply.value("tones", Json::array())) {
    DeviceLevels::Tone t;
    if (running) {
      t.given = first(tone.value("dbfs", Json::array()));
      t.out = first(tone.value("output_dbfs", Json::array()));
    }
    levels.tones[tone.value("frequency", 0.0)] = t;
  }
  return levels;
}

std::optional<double> Stack::tone_dbfs(const std::string& device_uid, double frequency, double seconds) {
  auto all = tones_dbfs(device_uid, {frequency}, seconds);
  if (all.empty()) return std::nullopt;
  // One frequency was asked for, so the first entry is its level; taking it by position avoids a
  // lookup by a double.
  return all.begin()->second;
}

// Three spellings of the flag are accepted, and the first device with one set wins. The
// default_output field of the reply counts only when no device is flagged.
std::optional<std::string> Stack::default_device() {
  const Json reply = hostctl({"list"});
  if (!reply.is_object()) return std::nullopt;
  for (const auto& d : reply.value("devices", Json::array())) {
    if (d.value("default_output", false) || d.value("is_default", false) || d.value("default", false)) {
      return d.value("uid", std::string());
    }
  }
  if (reply.contains("default_output") && reply["default_output"].is_string()) {
    return reply["default_output"].get<std::string>();
  }
  return std::nullopt;
}

// Prepares the tree for installer_probe and must come before it. Call it once for each stack,
// because create_symlink throws when the link is there already.
void Stack::install_installer_app() {
  // installer_probe can run as another user, who has to pass through the root directory to reach
  // the application and tmp. The mode 01777 lets each user create files in tmp but not remove
  // those of others.
  fs::permissions(root_, static_cast<fs::perms>(0755));
  fs::create_directories(root_ / "tmp");
  fs::permissions(root_ / "tmp", static_cast<fs::perms>(01777));
  fs::create_directories(root_ / "Users");
  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc/passwd") << "root:x:0:0:root:" << (root_ / "var/root").string()
                                      << ":/bin/sh\nnobody:x:65534:65534:nobody:" << (root_ / "Users/nobody").string()
                                      << ":/usr/sbin/nologin\n";
  for (const char* tool : {"installer", "pkgbuild", "pkgutil"}) {
    fs::create_directories(root_ / "usr/sbin");
    fs::create_symlink(binaries::platform_bin() / tool, root_ / "usr/sbin" / tool);
  }
  fs::create_directories(root_ / "usr/bin");
  fs::create_symlink(binaries::audiohostctl(), root_ / "usr/bin/audiohostctl");
  fs::create_symlink(binaries::platform_bin() / "authexec", root_ / "usr/libexec/authexec");

  // The application bundle as the build assembles every bundle, the client
  // probe as its application; the build's maker key signs packages.
  fs::create_directories(app_bundle().parent_path());
  fs::copy(binaries::app_bundle(), app_bundle(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  package_secret_key_ = read_file(binaries::package_secret_key());
  while (!package_secret_key_.empty() && package_secret_key_.back() == '\n') package_secret_key_.pop_back();
  // The helper's standard error where a failing test can show it.
  const fs::path plist = app_bundle() / "Contents/Library/LaunchDaemons/io.kestrella.installer.plist";
  std::string text = read_file(plist);
  // The last closing tag belongs to the outermost dict. Inserting before the first one could put
  // the entry into a nested dict instead.
  const auto end = text.rfind("</dict>");
  if (end != std::string::npos) {
    text.insert(end,
                "\t<key>StandardErrorPath</key>\n\t<string>" + (root_ / "out/installer.err").string() + "</string>\n");
    std::ofstream(plist, std::ios::trunc) << text;
  }
}

// Runs the host as a job of the system supervisor. Do not combine it with start_host, as both give
// the host the same socket path.
bool Stack::start_system(bool approve_all) {
  const fs::path daemons = root_ / "System/Library/LaunchDaemons";
  fs::create_directories(daemons);
  std::string args = "<string>" + binaries::audio_host().string() + "</string><string>--socket</string><string>" +
                     host_socket().string() + "</string>";
  if (options_.host_config) {
    const fs::path config = root_ / "devices.json";
    std::ofstream(config) << options_.host_config->dump(2);
    args += "<string>--config</string><string>" + config.string() + "</string>";
  }
  std::ofstream(daemons / "com.apple.audio.coreaudiod.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Label</key><string>com.apple.audio.coreaudiod</string>
  <key>ProgramArguments</key><array>)" << args << R"(</array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>ThrottleInterval</key><integer>0</integer>
  <key>StandardOutPath</key><string>)" << (root_ / "out/host.out").string()
                                                              << R"(</string>
  <key>StandardErrorPath</key><string>)" << (root_ / "out/host.err").string()
                                                              << R"(</string>
</dict>
</plist>
)";
  std::vector<std::string> argv{(binaries::platform_bin() / "launchd-agent").string(), "--system"};
  if (approve_all) argv.push_back("--approve-all");
  system_supervisor_ =
      Process::spawn(argv, env(), root_ / "out/system-supervisor.out", root_ / "out/system-supervisor.err");
  const bool ok = wait_until([&] { return hostctl({"status"}).is_object(); }, 20s);
  if (!ok) {
    std::cerr << "the system supervisor or its audio host did not come up:\n"
              << read_file(root_ / "out/system-supervisor.err") << read_file(root_ / "out/host.err") << "\n";
  }
  return ok;
}

// Runs the installed application with steps as its arguments. With a uid the test itself needs the
// right to change user, and the call waits for the child without a limit; without a uid, run
// applies 60 s.
RunResult Stack::installer_probe(const std::vector<std::string>& steps, std::optional<uid_t> uid) {
  std::vector<std::string> argv{(app_bundle() / "Contents/MacOS/Kestrella").string()};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::vector<std::string> environment = env();
  environment.push_back("TMPDIR=" + (root_ / "tmp").string());
  environment.push_back("QT_LOGGING_RULES=kestrella.*.info=true");
  if (!uid) return run(argv, environment, root_ / "out", 60s);
  // Another user: a child that becomes that user and runs the probe.
  const fs::path out = root_ / "tmp" / ("probe-" + std::to_string(++run_counter_));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The logs are opened while the child still has the test's rights, so the other user needs no
    // write access to them.
    const int o = ::open((out.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open((out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 means that the output could not be set up, 125 that the change of user failed and 127
    // that the program could not be executed. _exit leaves without running the test program's exit
    // handlers or flushing its copied buffers.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    // The order matters: setuid comes last, since giving up root takes away the right to change
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(125);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& v : environment) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt waitpid, so it is called again until the child is reaped.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out.string() + ".out"),
                   read_file(out.string() + ".err")};
}

// Throws with connect's message when no daemon accepts in time. The move hands the descriptor on
// to the caller.
LineClient Stack::client() {
  auto c = LineClient::connect(socket());
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

namespace {

// Files come in the order the directory gives them, which is not sorted, so do not rely on one log
// following another. A directory that cannot be opened gives an empty text.
std::string logs_starting_with(const fs::path& dir, std::string_view prefix) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) all += read_file(entry.path());
  }
  return all;
}

}  // namespace

std::string Stack::daemon_log() const { return logs_starting_with(log_dir(), "daemon"); }

std::string Stack::driver_log() const { return logs_starting_with(log_dir(), "driver"); }

}  // namespace kestrella_e2e
