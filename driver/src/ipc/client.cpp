/*
 * Carries the plug-in's messages to the daemon over one shared write stream and owns the
 * connection and activity threads. Both threads and the client work on the same LinkShared.
 * Senders only try the stream's lock, so a message may be dropped instead of delaying its caller.
 * Stream starts and stops are queued first, and whoever next gets the stream sends the queue ahead
 * of its own message. A failed write empties the stream slot, after which sends report
 * NotConnected until a stream is put there again.
 */
#include "kestrella_driver/ipc/client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/ipc/lifecycle.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::ipc::client {
namespace {

namespace proto = kestrella_driver_protocol;
namespace diag = kestrella_diagnostics::ipc;

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::client");
  return logger;
}

// Log text only: a uid of abc gives Some("abc"), an absent one None, so an empty uid can be told
// from a missing one.
std::string debug_uid(const std::optional<std::string>& uid) {
  return uid ? fmt::format("Some({:?})", *uid) : std::string("None");
}

// Writes on a stream the caller has locked. A failed write closes the write
// handle: senders see no connection until the next handshake.
TrySendOutcome send_locked(transport::WriteStreamSlot& slot, const proto::DriverMessage& message) {
  if (!slot.stream) return NotConnected{};
  auto sent = transport::send_message(*slot.stream, message);
  if (sent) return Sent{};
  slot.stream.reset();
  return SendFailed{sent.error().message};
}

void log_notify_outcome(const std::string& name, const TrySendOutcome& outcome) {
  if (std::holds_alternative<Sent>(outcome)) {
    log()->info("Successfully sent notification to daemon: {}", name);
    diag::log_ipc_message_sent(name);
  } else if (std::holds_alternative<NotConnected>(outcome)) {
    log()->debug("Dropped notification (no IPC connection): {}", name);
  } else if (std::holds_alternative<LockContended>(outcome)) {
    log()->trace("RT: Dropped notification (lock contended): {}", name);
  } else {
    // The three other outcomes are ruled out above. An alternative added to TrySendOutcome needs
    // its own branch before this one, or std::get throws.
    const auto& error = std::get<SendFailed>(outcome).error;
    log()->warn("Failed to send event notification: {}", error);
    diag::log_ipc_send_failed(name, error);
  }
}

}  // namespace

// Returns true when the full duration passed and false when stopping was set. The predicate is
// tested before the first wait, so a call made after stop() returns false at once, and a spurious
// wake-up goes back to waiting.
bool LinkShared::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex);
  return !stop_cv.wait_for(lock, duration, [this] { return stopping.load(); });
}

// Returns before any connection exists; the connection thread does that work. Cache and config are
// filled in before either thread starts, so the threads find them set without taking a lock.
std::unique_ptr<IpcClient> IpcClient::connect(const std::string& socket_path, std::optional<OnConnected> on_connected,
                                              cache::SettingsCache cache, LinkConfig config) {
  auto shared = std::make_shared<LinkShared>();
  shared->cache = std::move(cache);
  shared->config = std::move(config);
  std::unique_ptr<IpcClient> client(new IpcClient(shared));
  log()->info("IPC: Spawning background connection thread (socket: {})", socket_path);
  client->connection_thread_ = std::thread(lifecycle::connection_loop, socket_path, shared, std::move(on_connected));
  client->activity_thread_ = activity::spawn(shared);
  return client;
}

// Destroying a joinable std::thread ends the process, so threads still running are detached. They
// are not told to stop here; the connection thread goes on with its own reference to LinkShared.
// Call stop() first to have them ended and joined.
IpcClient::~IpcClient() {
  if (connection_thread_.joinable()) connection_thread_.detach();
  if (activity_thread_.joinable()) activity_thread_.detach();
}

void IpcClient::stop() {
  {
    // The flag is set under the mutex sleep_for waits with. Otherwise a sleeper that had just
    // tested it could miss the notification and sleep out its whole duration.
    std::lock_guard lock(shared_->stop_mutex);
    shared_->stopping = true;
  }
  shared_->stop_cv.notify_all();
  {
    std::lock_guard lock(shared_->live_mutex);
    // Wakes a thread blocked on the socket, which the condition variable cannot reach. shutdown
    // leaves the descriptor open, so closing it remains a separate step.
    if (shared_->live_fd >= 0) ::shutdown(shared_->live_fd, SHUT_RDWR);
  }
  // Both locks are released by now, so a thread that needs one can still finish. Neither thread
  // may call stop() itself, as a thread cannot join itself.
  if (connection_thread_.joinable()) connection_thread_.join();
  if (activity_thread_.joinable()) activity_thread_.join();
}

// Waits for the stream's lock, unlike the senders, so it can block for as long as a write takes.
bool IpcClient::is_connected() {
  std::lock_guard lock(shared_->write_stream->mutex);
  return shared_->write_stream->stream.has_value();
}

std::optional<std::uint32_t> IpcClient::daemon_pid() {
  std::lock_guard lock(shared_->daemon_pid_mutex);
  return shared_->daemon_pid;
}

TrySendOutcome IpcClient::try_send_message(const proto::DriverMessage& message) {
  auto& slot = *shared_->write_stream;
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return LockContended{};
  // Queued starts and stops go out first to keep their place before this message. If one of them
  // fails, the stream is closed and this message returns NotConnected, not SendFailed.
  send_held_events(*shared_, slot);
  return send_locked(slot, message);
}

void IpcClient::notify_event(const proto::DriverEvent& event) {
  const std::string name = event.debug_name();
  log_notify_outcome(name, try_send_message(proto::DriverMessage{proto::DriverMessage::DriverNotify{event}}));
}

void IpcClient::request_audio_output(std::optional<std::string> device_uid) {
  // Taken before device_uid is moved into the message below.
  const std::string uid_text = debug_uid(device_uid);
  const auto outcome =
      try_send_message(proto::DriverMessage{proto::DriverMessage::DriverRequestAudioOutput{std::move(device_uid)}});
  if (std::holds_alternative<Sent>(outcome)) {
    log()->info("Sent AudioOutput creation request to daemon (device_uid: {})", uid_text);
    diag::log_ipc_message_sent("DriverRequestAudioOutput");
  } else if (std::holds_alternative<NotConnected>(outcome)) {
    log()->debug("Cannot request AudioOutput (no IPC connection)");
  } else if (std::holds_alternative<LockContended>(outcome)) {
    log()->trace("RT: Dropped AudioOutput request (lock contended)");
  } else {
    const auto& error = std::get<SendFailed>(outcome).error;
    log()->warn("Failed to send AudioOutput request: {}", error);
    diag::log_ipc_send_failed("DriverRequestAudioOutput", error);
  }
}

// A change that meets a busy lock or no connection is not kept for later, unlike the stream starts
// and stops.
void IpcClient::notify_host_format_change(const proto::AudioFormat& format, proto::FormatChangeTrigger trigger) {
  const auto outcome =
      try_send_message(proto::DriverMessage{proto::DriverMessage::DriverHostFormatChangeRequest{format, trigger}});
  if (std::holds_alternative<Sent>(outcome)) {
    log()->info("Sent host format change request to daemon: {} Hz / {} ch / {} (trigger: {})", format.sample_rate,
                format.channels, kestrella_core::audio::debug_name(format.bit_depth), proto::debug_name(trigger));
    diag::log_ipc_message_sent("DriverHostFormatChangeRequest");
  } else if (std::holds_alternative<NotConnected>(outcome)) {
    log()->debug("Cannot notify host format change (no IPC connection): {} Hz", format.sample_rate);
  } else if (std::holds_alternative<LockContended>(outcome)) {
    log()->trace("RT: Dropped host format change notification (lock contended)");
  } else {
    const auto& error = std::get<SendFailed>(outcome).error;
    log()->warn("Failed to send host format change notification: {}", error);
    diag::log_ipc_send_failed("DriverHostFormatChangeRequest", error);
  }
}

void IpcClient::notify_stream_event(HeldStreamEvent event) {
  // Nothing here logs: a line waits for the log's own lock, which another
  // sender may hold. A drop is counted and told by the next one that sends.
  if (!shared_->held_events.bounded_push(event)) {
    shared_->held_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Queued first, sent by whoever holds the stream: the daemon hears the
  // starts and stops in the order the host made them.
  auto& slot = *shared_->write_stream;
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // The event stays queued, and the next sender to get the lock delivers it.
  if (!lock.owns_lock()) return;
  send_held_events(*shared_, slot);
}

void IpcClient::audio_stream_started(std::uint32_t pid, std::uint32_t stream_id) {
  notify_stream_event(HeldStreamEvent{true, pid, stream_id});
}

void IpcClient::audio_stream_stopped(std::uint32_t pid, std::uint32_t stream_id) {
  notify_stream_event(HeldStreamEvent{false, pid, stream_id});
}

void IpcClient::volume_changed(float volume) {
  notify_event(proto::DriverEvent{proto::DriverEvent::VolumeChanged{volume}});
}

void IpcClient::mute_changed(bool mute) { notify_event(proto::DriverEvent{proto::DriverEvent::MuteChanged{mute}}); }

// The caller must hold the mutex of `locked`. Returns how many events were written.
std::size_t send_held_events(LinkShared& shared, transport::WriteStreamSlot& locked) {
  // Reads and zeroes the count in one step, so a drop counted meanwhile shows up in the next
  // warning.
  if (const auto dropped = shared.held_dropped.exchange(0, std::memory_order_relaxed); dropped != 0) {
    log()->warn("Dropped {} stream notifications ({} were already waiting for the write stream)", dropped,
                MAX_HELD_EVENTS);
  }
  std::size_t sent = 0;
  // Events leave the queue whatever their outcome. With three queued and the second write failing,
  // the first is Sent, the second SendFailed and the third NotConnected; the result is 1 and
  // nothing is retried.
  shared.held_events.consume_all([&](const HeldStreamEvent& held) {
    proto::DriverEvent event =
        held.started
            ? proto::DriverEvent{proto::DriverEvent::AudioStreamStarted{held.pid, std::to_string(held.stream_id)}}
            : proto::DriverEvent{proto::DriverEvent::AudioStreamStopped{held.pid, std::to_string(held.stream_id)}};
    // The name is read before the event is moved into the message.
    const std::string name = event.debug_name();
    const auto outcome =
        send_locked(locked, proto::DriverMessage{proto::DriverMessage::DriverNotify{std::move(event)}});
    log_notify_outcome(name, outcome);
    if (std::holds_alternative<Sent>(outcome)) ++sent;
  });
  return sent;
}

plugin::state::DaemonLinkFactory daemon_link_factory() {
  return [](const std::string& socket_path, cache::SettingsCache cache,
            std::function<void(std::uint32_t)> on_connected) -> std::unique_ptr<plugin::state::DaemonLink> {
    // An empty function becomes nullopt, so the connection loop sees that there is no callback
    // instead of receiving one that cannot be called.
    std::optional<OnConnected> callback;
    if (on_connected) callback = std::move(on_connected);
    return IpcClient::connect(socket_path, std::move(callback), std::move(cache));
  };
}

}  // namespace kestrella_driver::ipc::client
