#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "coreaudio_utils/device_monitor.hpp"
#include "coreaudio_utils/format_monitor.hpp"
#include "coreaudio_utils/volume_monitor.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_core/paths.hpp"
#include "kestrella_daemon/app.hpp"
#include "kestrella_daemon/app_lifecycle.hpp"
#include "kestrella_daemon/app_state.hpp"
#include "kestrella_daemon/audio_server.hpp"
#include "kestrella_daemon/device_manager/lifecycle.hpp"
#include "kestrella_daemon/device_manager/task.hpp"
#include "kestrella_daemon/monitor_traits.hpp"
#include "kestrella_daemon/monitors/audio_health.hpp"
#include "kestrella_daemon/monitors/audio_server_watch.hpp"
#include "kestrella_daemon/monitors/playback_state.hpp"
#include "kestrella_daemon/monitors/socket_health.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/server.hpp"
#include "kestrella_daemon/power_manager.hpp"
#include "kestrella_daemon/power_monitor.hpp"
#include "kestrella_daemon/state/debounce.hpp"
#include "kestrella_daemon/state/persistence.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_daemon/utils/fs.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/logging.hpp"

namespace kestrella_daemon {

namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

auto app_log() { return kestrella_logging::logger("kestrella_daemon"); }

// The main runs on a strand of its own; what it spawns goes to the whole pool.
asio::any_io_executor pool_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// The executor of the runtime whose threads make the calls into the audio
// server; set by main before the daemon starts.
std::optional<asio::any_io_executor>& audio_server_executor_cell() {
  static std::optional<asio::any_io_executor> cell;
  return cell;
}

// Set once, kept until the process ends so that the log writer keeps running.
std::optional<kestrella_logging::WriterGuard>& log_guard_cell() {
  static std::optional<kestrella_logging::WriterGuard> cell;
  return cell;
}

std::string io_debug(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(), ec.category().name(), ec.message());
}

asio::awaitable<std::expected<void, Error>> reset_state() {
  if (auto removed = co_await state::persistence::remove_state_file(); !removed) co_return removed;
  std::cout << "Cleared persisted state." << std::endl;
  co_return std::expected<void, Error>{};
}

struct NamedTask {
  const char* name;
  kestrella_async::JoinHandle<void> handle;
};

asio::awaitable<void> run_shutdown(ShutdownSender& shutdown_tx, std::vector<NamedTask>& tasks,
                                   const state::shared::SharedState& state, const fs::path& socket_path) {
  app_log()->info("Stopping background tasks...");
  (void)shutdown_tx.send(ShutdownSignal{});

  constexpr auto kLimit = std::chrono::seconds(2);
  const auto deadline = kestrella_async::Clock::now() + kLimit;
  std::vector<bool> stopped(tasks.size(), false);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const auto left = std::max(deadline - kestrella_async::Clock::now(), kestrella_async::Clock::duration::zero());
    auto joined = co_await kestrella_async::timeout(left, tasks[i].handle.join());
    stopped[i] = joined.has_value();
  }
  bool all = true;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!stopped[i]) {
      all = false;
      app_log()->warn("Task '{}' did not stop within {}", tasks[i].name, "2s");
    }
  }
  if (all) {
    app_log()->info("All background tasks stopped");
  } else {
    app_log()->warn("Some tasks did not stop in time, continuing shutdown");
  }

  app_log()->info("Stopping AudioOutput...");
  state::shared::ring_buffer::set_consumer_ready(state.ring_slot(), false);
  {
    auto output = co_await state.audio_output->lock();
    output->output.reset();
  }

  co_await kestrella_async::sleep(std::chrono::milliseconds(100));

  co_await device_manager::lifecycle::restore_previous_device_on_shutdown(state);

  app_log()->info("Saving daemon state...");
  if (auto saved = co_await state::persistence::save_state(state); !saved) {
    app_log()->error("Failed to save state: {}", saved.error().report());
  }

  std::error_code ec;
  if (!fs::remove(socket_path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) app_log()->error("Failed to remove socket on exit: {}", io_debug(ec));

  app_log()->info("Stopped daemon gracefully.");
}

// Completes with the run phase's outcome: a signal, or the accept loop's error.
asio::awaitable<void> run_phase(stream_protocol::acceptor listener, network::ServerContext context,
                                asio::signal_set& signals) {
  auto selected = co_await kestrella_async::select(network::server::run_server(std::move(listener), context),
                                                   signals.async_wait(asio::use_awaitable));
  if (selected.second) {
    if (*selected.second == SIGINT) {
      app_log()->info("Ctrl+C \u2014 shutting down...");
    } else {
      app_log()->info("SIGTERM \u2014 shutting down...");
    }
  } else if (selected.first) {
    app_log()->error("server error: {}", selected.first->report());
  }
}

}  // namespace

std::expected<Cli, int> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Kestrella mixer daemon", "kestrella-daemon"};
  app.set_version_flag("--version", std::string("kestrella-daemon ") + VERSION);
  Cli cli;
  std::string socket;
  app.add_option("--socket", socket, "Path to UNIX socket (default: /tmp/kestrella.sock or $KESTRELLA_SOCKET_PATH)")
      ->option_text("SOCKET");
  app.add_flag("--reset", cli.reset, "Reset persisted daemon state and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return std::unexpected(status == 0 ? 0 : 2);
  }
  if (app.count("--socket") > 0) cli.socket = fs::path(socket);
  return cli;
}

namespace {

// "uid 65534 (nobody)", or "uid 65534" when the user database has no name.
std::string describe_user(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return fmt::format("uid {} ({})", uid, found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

// The path is another user's (anyone may create the fixed path in /tmp
// first): said plainly in the log and in the error that ends start-up,
// with who must free it.
Error held_by_another_user(const fs::path& path, const std::string& owner, std::string_view what) {
  app_log()->error(
      "Socket {} is held by another user: {} ({}), not by this user ({}); it must be removed by that user "
      "or root before the daemon can start",
      path.string(), owner, what, describe_user(::geteuid()));
  return Error::msg(fmt::format("Socket {} is held by another user: {} ({})", path.string(), owner, what));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> prepare_socket_path(fs::path path) {
  if (auto dir = co_await utils::fs::ensure_parent_dir(path); !dir) {
    app_log()->warn("Failed to create parent directory for socket: {}", dir.error().message());
  }
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) co_return std::expected<void, Error>{};

  // A daemon that accepts on the path owns it.
  stream_protocol::socket probe(co_await asio::this_coro::executor);
  std::error_code connect_error;
  co_await probe.async_connect(stream_protocol::endpoint(path.string()),
                               asio::redirect_error(asio::use_awaitable, connect_error));
  if (!connect_error) {
    // Whoever answers may be another user squatting the fixed path: say who.
    const auto peer = network::server::peer_credentials(probe.native_handle());
    probe.close(connect_error);
    if (peer && peer->uid != ::geteuid()) {
      co_return std::unexpected(
          held_by_another_user(path, describe_user(peer->uid), fmt::format("serving it as pid {}", peer->pid)));
    }
    app_log()->error("Another daemon instance is already running at {}", path.string());
    co_return std::unexpected(Error::msg("Socket already in use by another daemon instance"));
  }
  probe.close(connect_error);

  struct stat held {};
  const bool foreign = ::lstat(path.c_str(), &held) == 0 && held.st_uid != ::geteuid();

  // Only a socket file is ours to remove; whatever else sits there belongs
  // to someone and stops start-up.
  if (!fs::is_socket(status)) {
    if (foreign) co_return std::unexpected(held_by_another_user(path, describe_user(held.st_uid), "not a socket"));
    app_log()->error("Refusing to remove {}: it is not a socket", path.string());
    co_return std::unexpected(Error::msg(fmt::format("Socket path {} exists and is not a socket", path.string())));
  }
  app_log()->warn("Removing stale socket at {}", path.string());
  std::error_code remove_error;
  fs::remove(path, remove_error);
  if (remove_error) {
    app_log()->error("Failed to remove stale socket: {}", io_debug(remove_error));
    // In a sticky folder such as /tmp only its owner (or root) may.
    if (foreign) {
      co_return std::unexpected(held_by_another_user(
          path, describe_user(held.st_uid), fmt::format("a socket nobody serves: {}", remove_error.message())));
    }
    co_return std::unexpected(Error::msg(fmt::format("Cannot remove stale socket: {}", remove_error.message())));
  }
  co_return std::expected<void, Error>{};
}

StartupInfo StartupInfo::collect() {
  StartupInfo info;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.user = "<unknown>";
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    info.user = found->pw_name;
  }
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::array<char, 64> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long frac = static_cast<long>(micros % 1'000'000);
  info.start_time =
      fmt::format("{}{}{}{:02}:{:02}", text.data(), frac == 0 ? std::string() : fmt::format(".{:06}", frac),
                  offset < 0 ? '-' : '+', std::labs(offset) / 3600, (std::labs(offset) % 3600) / 60);
  info.platform = "macOS";
  info.version = VERSION;
  info.arch = "x86_64";
  return info;
}

std::string format_startup_banner(const StartupInfo& info, const fs::path& log_file, const fs::path& socket_path) {
  std::string rule;
  for (int i = 0; i < 46; ++i) rule += "\u2500";
  std::string out = "\n" + rule + "\n";
  out += "Kestrella Daemon Started\n";
  out += fmt::format("{:<11}{}\n", "Version:", info.version);
  out += fmt::format("{:<11}{}\n", "PID:", info.pid);
  out += fmt::format("{:<11}{}\n", "User:", info.user);
  out += fmt::format("{:<11}{}\n", "Platform:", info.platform);
  out += fmt::format("{:<11}{}\n", "Arch:", info.arch);
  out += fmt::format("{:<11}{}\n", "Started:", info.start_time);
  out += fmt::format("{:<11}{}\n", "Socket:", socket_path.string());
  out += fmt::format("{:<11}{}\n", "Log file:", log_file.string());
  out += rule + "\n\n";
  return out;
}

void print_startup_banner(const StartupInfo& info, const fs::path& log_file, const fs::path& socket_path) {
  if (::isatty(STDERR_FILENO) == 0) return;
  const std::string text = format_startup_banner(info, log_file, socket_path);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<std::expected<void, Error>> async_main(Cli cli) {
  if (cli.reset) co_return co_await reset_state();
  const auto executor = pool_executor(co_await asio::this_coro::executor);

  // 1. Logging.
  auto log_file = kestrella_core::paths::resolve_log_file("daemon");
  auto guard = kestrella_logging::init_file_logging("daemon", kestrella_logging::FileLoggingOptions{});
  if (guard) {
    if (!log_guard_cell()) log_guard_cell().emplace(std::move(*guard));
    // The file really written: the day's name, or another beside it when
    // that name was taken.
    if (auto written = kestrella_logging::log_file_status().file; !written.empty()) log_file = std::move(written);
    app_log()->info("Logging initialized: {}", log_file.string());
  } else {
    // A log folder that someone else filled or locked up must not stop the
    // user's audio: run on without a log file, and say so.
    std::fprintf(stderr, "Warning: cannot open a log file in %s; running without a log file\n",
                 kestrella_core::paths::resolve_log_dir().c_str());
    std::fflush(stderr);
  }

  // Stop requests are caught from here on, so that one that arrives while
  // start-up runs is acted on when the run phase begins instead of killing
  // the process half-way.
  asio::signal_set signals(executor);
  std::error_code signal_error;
  signals.add(SIGINT, signal_error);
  if (!signal_error) signals.add(SIGTERM, signal_error);
  if (signal_error) co_return std::unexpected(Error::msg(signal_error.message()));

  // 2. State. A damaged file keeps what it can and is reported until the
  // interface's user has seen it; the file on disk is then rewritten.
  auto loaded = co_await state::persistence::read_state_file();
  state::shared::SharedState state = std::move(loaded.state);
  // The tasks that call into the audio server run on threads of their own:
  // a server that hangs holds those, never the ones that serve the socket.
  const auto audio_executor = audio_server_executor_cell().value_or(executor);
  if (audio_server_executor_cell()) state.audio_server->set_executor(audio_executor);
  // A file that loads whole says itself whether the first launch finished
  // (a first start stopped before it did leaves such a file); only a file
  // that had to be repaired or restored, or could not be read, never
  // starts the first-launch steps again.
  const bool first_launch = loaded.status == state::persistence::LoadedFile::Status::Missing ||
                            loaded.status == state::persistence::LoadedFile::Status::Loaded;
  if (loaded.damaged()) {
    std::string kept_as;
    for (const auto* kept : {&loaded.set_aside, &loaded.copy_set_aside}) {
      if (!*kept) continue;
      if (!kept_as.empty()) kept_as += " and ";
      kept_as += (*kept)->filename().string();
    }
    state.file_health->set_damage({loaded.restored, std::move(kept_as)});
  }

  // 3. Socket path; another daemon on it ends start-up before anything of
  // its ring is touched.
  const auto [socket_path, source] = kestrella_core::paths::resolve_socket_path(cli.socket);
  app_log()->debug("Resolved socket path: {} [{}]", socket_path.string(), source);
  if (auto prepared = co_await prepare_socket_path(socket_path); !prepared) co_return std::unexpected(prepared.error());

  // 4. Bind. Binding fails when the path was taken meanwhile, so only the
  // daemon that holds the socket goes on to create the ring.
  stream_protocol::acceptor listener(executor);
  {
    std::error_code ec;
    listener.open(stream_protocol(), ec);
    if (!ec) listener.bind(stream_protocol::endpoint(socket_path.string()), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      app_log()->error("Failed to bind socket at {}: {}", socket_path.string(), io_debug(ec));
      co_return std::unexpected(Error::msg(fmt::format("{} (os error {})", ec.message(), ec.value())));
    }
  }
  app_log()->info("Listening on socket: {}", socket_path.string());
  // Only the daemon that holds the socket saves: what a save killed half-way
  // left behind is nobody's now.
  co_await state::persistence::remove_stale_temporary_files();

  // 5. Permissions.
  int chmod_result = 0;
  do {
    chmod_result = ::chmod(socket_path.c_str(), 0777);
  } while (chmod_result != 0 && errno == EINTR);
  if (chmod_result != 0) app_log()->warn("Failed to set socket permissions: {}", std::strerror(errno));

  // 6. Ring.
  std::string shm_name = "/kestrella_audio_ring";
  if (const char* env = std::getenv("KESTRELLA_SHM_NAME"); env != nullptr) shm_name = env;
  app_log()->debug("Using shared memory name: {}", shm_name);
  // Only this user and the audio server's user may open the ring.
  const auto audio_user = audio_server::audio_server_user();
  auto ring = audio_ring::buffer::SharedMemoryRingBuffer::create(
      shm_name, audio_user.separate ? std::optional<gid_t>(audio_user.gid) : std::nullopt);
  if (!ring) {
    app_log()->error("Failed to create shared memory ring buffer: {}", ring.error().to_string());
    co_return std::unexpected(
        Error::msg(fmt::format("Failed to initialize audio ring buffer: {}", ring.error().to_string())));
  }
  app_log()->info("Created shared memory ring buffer for audio routing");
  state.set_ring_buffer(std::move(*ring));
  // The ring starts at the rate the user chose: the plug-in's registration
  // is told the ring's rate, and a plug-in told the default would report
  // that rate back as a format change and overwrite the stored choice. In
  // native mode the output device's own rate is taken once it is known.
  {
    bool native = false;
    std::uint32_t rate = 0;
    {
      auto config = co_await state.device_config->lock();
      native = config->native_sample_rate;
      rate = config->sample_rate;
    }
    if (!native) state::shared::ring_buffer::set_ring_sample_rate(state.ring_slot(), rate);
  }

  // 7. Banner.
  print_startup_banner(StartupInfo::collect(), log_file, socket_path);

  // 8. Shutdown broadcast and debounced saving.
  ShutdownSender shutdown_tx = kestrella_async::BroadcastChannel<ShutdownSignal>::create(1);
  auto save_tx = state::debounce::spawn_debounce_worker(executor, state, shutdown_tx.subscribe());
  if (loaded.damaged()) (void)co_await save_tx.send(state::debounce::SaveRequest{});

  // 9. Fresh install.
  bool fresh_install = false;
  {
    bool complete = false;
    {
      auto config = co_await state.device_config->lock();
      complete = config->fresh_install_complete;
    }
    if (!complete && first_launch) {
      auto config = co_await state.device_config->lock();
      if (!config->output_device) {
        config->output_device_is_stand_in = true;
        fresh_install = true;
        app_log()->info("Fresh install detected - deferring device selection to allow Bluetooth to reconnect");
      }
    }
  }

  // 10. Notification broadcasts.
  auto driver_tx = kestrella_async::BroadcastChannel<network::notifications::DriverNotification>::create(
      network::notifications::NOTIFICATION_CAPACITY);
  auto client_tx = kestrella_async::BroadcastChannel<network::notifications::ClientNotification>::create(
      network::notifications::NOTIFICATION_CAPACITY);
  // Every change of the state file's health reaches the interface at once.
  state.file_health->set_listener(
      [client_tx, health = std::weak_ptr<state::shared::StateFileHealth>(state.file_health)] {
        auto held = health.lock();
        if (!held) return;
        network::notifications::notify_clients(client_tx,
                                               network::notifications::ClientNotification::StateFileStatusChanged{
                                                   app_state::state_file_status(held->status())});
      });

  // 11. Monitors and their event sources.
  auto [volume_monitor, volume_rx] = coreaudio_utils::volume_monitor::VolumeMonitor::start_monitoring();
  auto [format_monitor, format_rx] = coreaudio_utils::format_monitor::FormatMonitor::start_monitoring();
  auto reattach_ack = std::make_shared<kestrella_async::Notify>();
  network::NotificationContext device_context{driver_tx,      client_tx,    save_tx,     volume_monitor,
                                              format_monitor, reattach_ack, std::nullopt};
  auto default_rx = coreaudio_utils::device_monitor::DeviceMonitor::start_monitoring();
  auto [added_rx, removed_rx] = coreaudio_utils::device_monitor::DeviceListMonitor::start_monitoring_with_removals();
  monitor_traits::EventSources sources{
      monitor_traits::default_device_events(std::move(default_rx)),
      monitor_traits::device_added_events(std::move(added_rx)),
      monitor_traits::device_removed_events(std::move(removed_rx)),
      monitor_traits::volume_events(std::move(volume_rx), volume_monitor),
      monitor_traits::format_events(std::move(format_rx), format_monitor),
  };

  std::vector<NamedTask> tasks;
  // 12. Device manager. The launch step below follows its initial sync.
  auto device_manager_initialized = std::make_shared<kestrella_async::Notify>();
  tasks.push_back(
      {"device_manager", kestrella_async::spawn(audio_executor,
                                                device_manager::task::run_device_manager(
                                                    state, device_context, std::move(sources), fresh_install,
                                                    shutdown_tx.subscribe(), device_manager_initialized),
                                                "device_manager")});

  // 13. Power events and the power manager.
  auto [power_tx, power_rx] = kestrella_async::UnboundedChannel<power_manager::PowerEvent>::create();
  if (auto started = power_monitor::start_power_monitor_thread(power_tx); !started) {
    app_log()->error("Failed to spawn power monitor thread: {}", started.error());
  }
  network::NotificationContext power_context = device_context;
  tasks.push_back(
      {"power_manager", kestrella_async::spawn(audio_executor,
                                               power_manager::run_power_manager(state, std::move(power_rx),
                                                                                shutdown_tx.subscribe(), power_context),
                                               "power_manager")});

  // 14. Launch-time device step.
  co_await kestrella_async::sleep(std::chrono::milliseconds(50));
  // Its initial sync chooses the output device that the launch step reads;
  // a first launch waits for devices to settle first and chooses none here,
  // so its socket is not kept waiting for that.
  if (!fresh_install) {
    (void)co_await kestrella_async::timeout(std::chrono::seconds(5), device_manager_initialized->notified());
  }
  network::NotificationContext server_notify = device_context;
  server_notify.power_tx = power_tx;
  co_await device_manager::lifecycle::on_launch(state, server_notify);

  // 15. Monitors.
  tasks.push_back(
      {"health_monitor", kestrella_async::spawn(executor, socket_health_monitor(socket_path, shutdown_tx.subscribe()),
                                                "health_monitor")});
  tasks.push_back({"playback_monitor",
                   kestrella_async::spawn(
                       executor, network::monitors::playback_state_monitor(state, client_tx, shutdown_tx.subscribe()),
                       "playback_monitor")});
  tasks.push_back({"audio_health_monitor",
                   kestrella_async::spawn(
                       audio_executor,
                       network::monitors::audio_health_monitor(state, driver_tx, client_tx, shutdown_tx.subscribe()),
                       "audio_health_monitor")});
  const network::monitors::AudioServerProbe probe(state.audio_server);
  tasks.push_back({"audio_server_watch",
                   kestrella_async::spawn(
                       executor, network::monitors::audio_server_watch(state, client_tx, shutdown_tx.subscribe()),
                       "audio_server_watch")});
  tasks.push_back(
      {"app_lifecycle",
       kestrella_async::spawn(executor, app_lifecycle::run_app_lifecycle_monitor(shutdown_tx.subscribe(), socket_path),
                              "app_lifecycle")});

  // Run phase.
  network::ServerContext context{state, server_notify};
  co_await run_phase(std::move(listener), std::move(context), signals);

  // Shutdown, in the order of the task table.
  std::vector<NamedTask> ordered;
  for (const char* name : {"health_monitor", "device_manager", "power_manager", "playback_monitor",
                           "audio_health_monitor", "audio_server_watch", "app_lifecycle"}) {
    for (auto& task : tasks) {
      if (std::string_view(task.name) == name) ordered.push_back(std::move(task));
    }
  }
  co_await run_shutdown(shutdown_tx, ordered, state, socket_path);
  co_return std::expected<void, Error>{};
}

int main(int argc, const char* const* argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a save fail (and be retried and reported)
  // instead of ending the daemon.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }

  auto cli = parse_cli(argc, argv);
  if (!cli) return cli.error();

  auto workers = kestrella_async::default_worker_threads();
  if (!workers) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", workers.error().c_str());
    std::abort();
  }
  std::expected<void, Error> result;
  {
    // The device manager, the monitors and the requests that need the
    // audio server run here, as many at once as on the socket's side: a
    // server that answers must not be asked more slowly than before.
    kestrella_async::Runtime audio_runtime(kestrella_async::RuntimeOptions{std::max<std::size_t>(*workers, 2), 8, 1});
    audio_server_executor_cell() = audio_runtime.executor();
    kestrella_async::Runtime runtime(kestrella_async::RuntimeOptions{*workers, 8});
    result = runtime.block_on(async_main(std::move(*cli)));
    runtime.shutdown();
    audio_server_executor_cell().reset();
    audio_runtime.shutdown();
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kestrella_daemon
