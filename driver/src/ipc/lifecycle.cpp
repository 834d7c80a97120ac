/*
 * Keeps the driver's link to the daemon up and reports client activity over it. connection_loop
 * runs one round per connection: a Handshake is filled by initialize_connection, its write handle
 * is handed to the shared write stream by publish_and_announce, listen_for_notifications then
 * blocks on the read handle, and cleanup withdraws what was published before the next round. Other
 * threads meet this one through LinkShared, whose write stream, daemon pid and live descriptor
 * each have their own mutex. The activity thread started by spawn sends on that same write stream,
 * but never waits for it.
 */
#include "kestrella_driver/ipc/lifecycle.hpp"

#include "platform/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>

#include <cmath>
#include <utility>
#include <vector>

#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/ipc/notifications.hpp"
#include "kestrella_driver/plugin/state/activity.hpp"
#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::ipc::lifecycle {
namespace {

namespace proto = kestrella_driver_protocol;
namespace diag = kestrella_diagnostics::ipc;
namespace globals = plugin::state::globals;
using client::LinkShared;
using transport::LineReader;
using transport::TransportError;
using transport::UnixStream;

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::lifecycle");
  return logger;
}

// The result is a view into the caller's text, so it must not outlive it. For two spaces followed
// by {} and a line end, first is 2 and last is 3, which gives a length of 3 - 2 + 1 = 2. Text made
// only of blanks gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The socket of the attempt in progress, visible to stop().
void set_live(LinkShared& shared, int fd) {
  std::lock_guard lock(shared.live_mutex);
  shared.live_fd = fd;
}

// A connection that finished its handshake: the write handle (not yet
// published), the read handle and its one reader, and the daemon's pid.
struct Handshake {
  UnixStream write;
  UnixStream read;
  // Built from the descriptor number of read, so read has to stay open for as long as lines are
  // read through it.
  std::unique_ptr<LineReader> reader;
  // Stays empty when the registration reply is not Ok or cannot be decoded; the connection is
  // still used in that case.
  std::optional<std::uint32_t> daemon_pid;
};

// Runs the whole opening exchange on this thread: connect, check the peer, set time limits,
// register, then fetch all settings. The first transport failure returns its error and leaves h
// partly filled; the caller then withdraws the live descriptor and lets h close its handles.
// Nothing is in the shared write stream yet, so no other thread can slip a message between these
// requests and their replies.
std::expected<void, TransportError> initialize_connection(const std::string& socket_path, LinkShared& shared,
                                                          Handshake& h) {
  auto connected = UnixStream::connect(socket_path);
  if (!connected) return std::unexpected(connected.error());
  h.write = std::move(*connected);
  set_live(shared, h.write.fd());
  // Whoever binds the socket path first would otherwise receive the user's
  // app pids and volume and hand us a ring of their own: only a daemon
  // running as the user this audio server serves is spoken to.
  if (auto trusted = transport::check_daemon_user(h.write, socket_path, platform::console_user()); !trusted) {
    return std::unexpected(trusted.error());
  }
  // Limits go on before the first message, so a daemon that accepts the connection but stays
  // silent cannot hold up the handshake for ever.
  if (auto r = h.write.set_read_timeout(shared.config.io_timeout); !r) return std::unexpected(r.error());
  if (auto r = h.write.set_write_timeout(shared.config.io_timeout); !r) return std::unexpected(r.error());
  auto read = h.write.try_clone();
  if (!read) return std::unexpected(read.error());
  h.read = std::move(*read);
  // The read handle stays with this thread until cleanup.
  set_live(shared, h.read.fd());
  // One reader for the whole connection: bytes that arrive with a reply (a
  // push right behind it) stay buffered for the next read.
  h.reader = std::make_unique<LineReader>(h.read.fd());

  const float volume = globals::MASTER_VOLUME.load();
  const bool mute = globals::MASTER_MUTE.load();
  log()->info("Registering with daemon, volume: {:.0f}%, mute: {}", volume * 100.0f, mute);
  proto::DriverMessage::DriverRegister reg;
  reg.driver_name = client::DRIVER_NAME;
  reg.driver_version = client::DRIVER_VERSION;
  reg.master_volume = volume;
  reg.master_mute = mute;
  if (auto s = transport::send_message(h.write, proto::DriverMessage{reg}); !s) return std::unexpected(s.error());
  auto reply = transport::recv_response(*h.reader);
  if (!reply) return std::unexpected(reply.error());

  // An unusable registration reply is logged but does not end the attempt. The local volume and
  // mute then stay as they are and daemon_pid stays empty, so on_connected will not be called.
  if (!reply->is_ok()) {
    log()->warn("Registration response is not Ok");
  } else {
    const auto& data = std::get<kestrella_core::Response::Ok>(reply->value).data;
    log()->debug("Registration response data: {}", data.dump());
    auto decoded = proto::DriverResponse::from_value(data);
    if (!decoded) {
      log()->warn("Failed to deserialize DriverResponse: {}", decoded.error().to_string());
    } else {
      log()->debug("Deserialized DriverResponse: {}", decoded->debug_name());
      if (const auto* r = std::get_if<proto::DriverResponse::Register>(&decoded->value)) {
        log()->debug("Extracted daemon_pid: {}", r->daemon_pid);
        log()->info("Applying initial state from daemon: {:.0f}%, mute: {}, sleeping: {}, native_sr: {}",
                    r->master_volume * 100.0f, r->master_mute, r->is_system_sleeping, r->native_sample_rate);
        // The daemon's values win over the ones just sent. They are stored without notifying the
        // host, unlike a later VolumeSync or MuteSync.
        globals::MASTER_VOLUME.store(r->master_volume);
        globals::MASTER_MUTE.store(r->master_mute);
        globals::set_system_sleeping(r->is_system_sleeping);
        plugin::state::timing::NATIVE_SAMPLE_RATE_MODE.store(r->native_sample_rate);
        h.daemon_pid = r->daemon_pid;
      } else {
        log()->warn("DriverResponse is not Register variant");
      }
    }
  }

  // Sent only once the registration reply has been read: the two replies are told apart by their
  // order alone.
  if (auto s = transport::send_message(h.write, proto::DriverMessage{proto::DriverMessage::DriverQueryAll{}}); !s) {
    return std::unexpected(s.error());
  }
  auto all = transport::recv_response(*h.reader);
  if (!all) return std::unexpected(all.error());
  if (all->is_ok()) {
    auto map = proto::read_settings_map(std::get<kestrella_core::Response::Ok>(all->value).data);
    // Unlike a bad registration reply, an Ok reply whose settings cannot be read fails the
    // attempt, so the link is never published with a cache known to be unfilled. A reply that is
    // not Ok skips this block and leaves the cache as it was.
    if (!map) return std::unexpected(TransportError{"Failed to deserialize settings map", map.error().to_string()});
    cache::SettingsMap settings(map->begin(), map->end());
    shared.cache.replace_all(std::move(settings));
    log()->info("Driver IPC: Initialized cache with {} entries", shared.cache.len());
  }
  return {};
}

// Blocks until the connection ends and then simply returns; connection_loop does the cleaning up
// and reconnecting. Notifications are handled on this thread, so a slow handler delays the next
// read.
void listen_for_notifications(LineReader& reader, LinkShared& shared) {
  static const std::string failure = "Failed to read line from socket";
  // Lives as long as this connection, so a settings request left unanswered on a lost link cannot
  // hold back one on the next link.
  notifications::SettingsResync resync;
  for (;;) {
    auto line = reader.read_line(failure);
    if (!line) {
      // A read that fails while stopping is expected, and is not reported as a lost connection.
      if (shared.stopping.load()) return;
      log()->warn("Driver IPC: Connection lost: {}", line.error().message);
      diag::log_ipc_disconnected(line.error().message);
      return;
    }
    // Two layers to tell apart: the outer result carries read failures, while an empty inner
    // optional means the daemon closed the stream.
    if (!line->has_value()) {
      log()->info("Driver IPC: Connection closed");
      return;
    }
    const std::string_view text = trim(**line);
    if (text.empty()) continue;
    auto notification = proto::DriverNotification::from_json(text);
    if (!notification) {
      // The answer to a DriverQueryAll sent after a reset arrives on this same stream among the
      // notifications, so a line that does not decode as one is offered to resync before being
      // logged.
      if (resync.take_answer(text, shared.cache)) continue;
      log()->debug("Driver IPC: Received non-notification message: {}", text);
      continue;
    }
    notifications::handle_notification(*notification, shared.cache, shared.write_stream, resync);
  }
}

void publish_and_announce(Handshake& h, LinkShared& shared, const std::string& socket_path,
                          const std::optional<client::OnConnected>& on_connected) {
  if (h.daemon_pid) {
    log()->info("Driver IPC: Daemon PID is {} (will skip processing to prevent circular routing)", *h.daemon_pid);
  }
  bool same_pid = false;
  {
    std::lock_guard lock(shared.daemon_pid_mutex);
    // Compared before the new pid is stored below; afterwards the two would be equal whatever
    // happened.
    same_pid = h.daemon_pid && shared.daemon_pid == h.daemon_pid;
  }
  {
    std::lock_guard lock(shared.write_stream->mutex);
    // From here other threads can send on this link. It comes before the callback and the client
    // list, so both find a stream in place, and h.write must not be used afterwards.
    shared.write_stream->stream = std::move(h.write);
  }
  {
    std::lock_guard lock(shared.daemon_pid_mutex);
    shared.daemon_pid = h.daemon_pid;
  }
  if (h.daemon_pid && on_connected && *on_connected) {
    if (same_pid) {
      log()->info("Skipping on_connected callback: already connected to daemon PID {} (spurious reconnect)",
                  *h.daemon_pid);
    } else {
      (*on_connected)(*h.daemon_pid);
    }
  }
  // Takes the write stream's mutex itself, so it has to be called without that lock held.
  send_client_list(shared);
  if (plugin::state::ring_buffer::IO_RUNNING_FOR_RECONNECT.load()) {
    log()->info("I/O is running, re-requesting AudioOutput after reconnection (daemon will select device)");
    const proto::DriverMessage request{proto::DriverMessage::DriverRequestAudioOutput{std::nullopt}};
    std::lock_guard lock(shared.write_stream->mutex);
    // Checked again under the lock, because report_activity drops the stream when a send of its
    // own fails.
    if (shared.write_stream->stream) {
      if (auto sent = transport::send_message(*shared.write_stream->stream, request); !sent) {
        log()->warn("Failed to re-request AudioOutput: {}", sent.error().message);
        diag::log_ipc_send_failed("DriverRequestAudioOutput", sent.error().message);
      } else {
        log()->info("Re-requested AudioOutput creation from daemon");
        diag::log_ipc_message_sent("DriverRequestAudioOutput");
      }
    }
  }
  log()->info("Driver IPC: Connected to daemon successfully");
  diag::log_ipc_connected(h.daemon_pid.value_or(0), socket_path);
}

// Withdraws the live descriptor before closing it: the system may give the same number to another
// file at once, and stop() must not find it here by then.
void cleanup(Handshake& h, LinkShared& shared) {
  set_live(shared, -1);
  h.read.close();
  {
    std::lock_guard lock(shared.write_stream->mutex);
    shared.write_stream->stream.reset();
  }
  std::lock_guard lock(shared.daemon_pid_mutex);
  shared.daemon_pid.reset();
}

}  // namespace

// Makes up to three tries and collects the clients afresh for each, so a retry does not send a
// stale list. If all three fail, the two pauses add up to 200 ms. It gives up early when there are
// no clients, no stream, or when sleep_for returns false.
void send_client_list(LinkShared& shared) {
  constexpr std::uint32_t tries = 3;
  for (std::uint32_t n = 1; n <= tries; ++n) {
    const auto clients = plugin::state::collect_active_clients();
    if (clients.empty()) {
      log()->debug("No active clients to send on reconnection (attempt {})", n);
      return;
    }
    proto::DriverEvent::ClientList list;
    // The pair is turned round and the id becomes text: stream 7 of process 412 is sent as (412,
    // "7").
    for (const auto& [stream_id, pid] : clients) list.clients.emplace_back(pid, std::to_string(stream_id));
    const proto::DriverMessage message{proto::DriverMessage::DriverNotify{proto::DriverEvent{std::move(list)}}};
    std::expected<void, TransportError> sent;
    {
      // The lock covers one send only, so other senders are not kept waiting through the pause
      // between tries.
      std::lock_guard lock(shared.write_stream->mutex);
      if (!shared.write_stream->stream) {
        log()->warn("ClientList send failed (attempt {}): no connection", n);
        return;
      }
      sent = transport::send_message(*shared.write_stream->stream, message);
    }
    if (sent) {
      log()->info("Sent client list on reconnection: {} clients", clients.size());
      diag::log_ipc_message_sent("ClientList");
      return;
    }
    if (n < tries) {
      log()->warn("ClientList send failed (attempt {}/{}), retrying in {}ms: {}", n, tries, 100, sent.error().message);
      if (!shared.sleep_for(std::chrono::milliseconds(100))) return;
    } else {
      log()->warn("ClientList send failed after {} attempts: {}", tries, sent.error().message);
      diag::log_ipc_send_failed("ClientList", sent.error().message);
    }
  }
}

// Runs until stopping is set. A delay of 0 marks the very first attempt, which does not wait;
// after a failure next_backoff picks the next delay. The shared pointer is held by value, so the
// link state lives as long as this loop.
void connection_loop(std::string socket_path, std::shared_ptr<LinkShared> shared_ptr,
                     std::optional<client::OnConnected> on_connected) {
  LinkShared& shared = *shared_ptr;
  std::uint32_t attempt = 0;
  std::uint64_t delay = 0;
  while (!shared.stopping.load()) {
    attempt += 1;
    if (delay == 0) {
      log()->info("Driver IPC: Attempting immediate connection...");
    } else {
      diag::log_ipc_reconnecting(attempt, delay);
      log()->info("Driver IPC: Attempting connection in {} seconds...", delay);
      if (shared.config.backoff_sleep) {
        shared.config.backoff_sleep(std::chrono::seconds(delay));
      } else {
        shared.sleep_for(std::chrono::seconds(delay));
      }
      // The stop may have come during the wait, so it is checked again before a new socket is
      // opened.
      if (shared.stopping.load()) break;
    }
    Handshake handshake;
    if (auto ready = initialize_connection(socket_path, shared, handshake); !ready) {
      set_live(shared, -1);  // before the handles close
      // A refusal is recognised by the start of its message text and logged as a warning with its
      // cause. Rewording that message where it is made would turn it into the debug line used for
      // ordinary failures.
      if (ready.error().message.starts_with("Refusing daemon")) {
        log()->warn("Driver IPC: {}: {}", ready.error().message, ready.error().cause);
      } else {
        log()->debug("Driver IPC: Connection attempt failed: {}", ready.error().message);
      }
      delay = client::next_backoff(delay);
      continue;
    }
    publish_and_announce(handshake, shared, socket_path, on_connected);
    listen_for_notifications(*handshake.reader, shared);
    cleanup(handshake, shared);
    // A connection that was up starts the backoff again at one second instead of zero, so a daemon
    // that accepts and drops connections at once is not retried in a tight loop.
    delay = 1;
    attempt = 0;
  }
}

}  // namespace kestrella_driver::ipc::lifecycle

namespace kestrella_driver::ipc::activity {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::activity");
  return logger;
}

}  // namespace

// Returns true only when an activity report went out; sending held events alone still returns
// false. The lock is tried and not waited for, so a busy stream costs one report instead of
// stalling the reporter.
bool report_activity(client::LinkShared& shared) {
  namespace proto = kestrella_driver_protocol;
  // What this returns is not put back if the report is skipped or fails further down; the next
  // period collects again.
  auto pids = plugin::state::activity::get_active_pids_and_reset();
  const bool held = !shared.held_events.empty();
  if (pids.empty() && !held) return false;
  auto& slot = *shared.write_stream;
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // Stream events that found the stream busy go first: a stop must reach the
  // daemon before a report that may still name its process.
  if (held && lock.owns_lock()) client::send_held_events(shared, slot);
  if (pids.empty()) return false;
  log()->debug("Activity reporter: {} PIDs active: {}", pids.size(), fmt::format("{}", fmt::join(pids, ", ")));
  // Taken now because pids is moved into the message before the final log line needs its size.
  const std::size_t count = pids.size();
  const proto::DriverMessage message{
      proto::DriverMessage::DriverNotify{proto::DriverEvent{proto::DriverEvent::AudioActivity{std::move(pids)}}}};
  if (!lock.owns_lock()) {
    log()->debug("Activity report skipped (lock contended)");
    return false;
  }
  if (!slot.stream) {
    log()->debug("Activity report skipped (no stream)");
    return false;
  }
  if (auto sent = transport::send_message(*slot.stream, message); !sent) {
    log()->debug("Activity report failed (will retry): {}", sent.error().message);
    // Dropping the stream makes later senders find none and skip, instead of each failing on the
    // same broken handle.
    slot.stream.reset();
    return false;
  }
  log()->debug("Sent activity report: {} PIDs active", count);
  return true;
}

// The first report comes after one full period, and the thread ends when sleep_for returns false.
// The lambda owns a share of the state, so that outlives the thread's use of it. The caller must
// join or detach the thread, since destroying a joinable std::thread ends the program.
std::thread spawn(std::shared_ptr<client::LinkShared> shared) {
  return std::thread([shared = std::move(shared)] {
    while (shared->sleep_for(shared->config.activity_period)) report_activity(*shared);
  });
}

}  // namespace kestrella_driver::ipc::activity
