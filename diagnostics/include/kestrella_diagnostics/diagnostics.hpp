#pragma once
// Process-wide counters of the plug-in's IPC traffic, ring writes and IO
// activity, and its "DIAG-IPC:" / "DIAG-LIFECYCLE:" log lines.
//
// Every counter is a lone 32-bit atomic that starts at 0, is never reset and
// wraps at 2^32; snapshots of several counters may mix moments. The counter
// updates without a log line (log_io_start, log_io_stop, log_ring_write,
// record_io_op) take no lock and never log, so the real-time IO thread may
// call them. The other operations log at info level and belong on
// non-real-time threads.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrella_diagnostics {

using Counter = std::atomic<std::uint32_t>;
static_assert(Counter::is_always_lock_free);

namespace lifecycle {

extern Counter IO_START_COUNT;  // StartIO calls from the host
extern Counter IO_STOP_COUNT;   // StopIO calls from the host

void log_io_start() noexcept;
void log_io_stop() noexcept;

// "DIAG-LIFECYCLE: Client ADDED pid={} stream_id={}"
void log_client_added(std::uint32_t pid, std::uint32_t stream_id);
// "DIAG-LIFECYCLE: Client REMOVED pid={} stream_id={}"
void log_client_removed(std::uint32_t pid, std::uint32_t stream_id);

struct IoLifecycleCounts {
  std::uint32_t io_start_count;
  std::uint32_t io_stop_count;
};
IoLifecycleCounts get_io_lifecycle_counts() noexcept;

}  // namespace lifecycle

namespace ring {

extern Counter RING_WRITE_COUNT;  // mixes handed to the ring
extern Counter MAX_SAMPLE_BITS;   // f32 bits of the largest finite peak seen

// Counts one ring write and raises the stored peak to `peak` when larger.
// A non-finite peak is counted but never stored: it would pin the maximum
// forever and cannot be written as a JSON number.
void log_ring_write(float peak) noexcept;

struct RingStats {
  std::uint32_t ring_write_count;
  float ring_max_sample;
};
RingStats get_ring_stats() noexcept;

}  // namespace ring

namespace state {

extern Counter TOTAL_IO_OPS;    // IO operations inspected
extern Counter NONZERO_IO_OPS;  // of those, operations with non-zero audio

void record_io_op(bool nonzero) noexcept;

struct IoStats {
  std::uint32_t total_io_ops;
  std::uint32_t nonzero_io_ops;
};
IoStats get_io_stats() noexcept;

}  // namespace state

namespace ipc {

extern Counter IPC_MESSAGES_SENT;
extern Counter IPC_MESSAGES_RECEIVED;
extern Counter IPC_SEND_FAILURES;
// The number of the latest reconnection attempt (not a running total, and
// kept after a successful connection).
extern Counter IPC_RECONNECT_ATTEMPTS;

// "DIAG-IPC: CONNECTED to daemon pid={} at {}"
void log_ipc_connected(std::uint32_t daemon_pid, std::string_view socket_path);
// "DIAG-IPC: DISCONNECTED reason='{}' (sent={}, recv={}, failures={})"
void log_ipc_disconnected(std::string_view reason);
// "DIAG-IPC: RECONNECTING attempt={} backoff={}s"; records the attempt.
void log_ipc_reconnecting(std::uint32_t attempt, std::uint64_t delay_secs);
// Counts the message; "DIAG-IPC: SENT #{} type={}" for #1-#5 and every
// hundredth.
void log_ipc_message_sent(std::string_view type_label);
// Counts the push; "DIAG-IPC: RECV #{} type={}" for #1-#5 and every
// hundredth.
void log_ipc_notification_received(std::string_view type_label);
// Counts the failure; "DIAG-IPC: SEND_FAILED #{} type={} error='{}'".
void log_ipc_send_failed(std::string_view type_label, std::string_view error);
// "DIAG-IPC: RING_BUFFER attached shm_name={}"
void log_ring_buffer_attached(std::string_view shm_name);
// "DIAG-IPC: RING_BUFFER attach FAILED shm_name={} error='{}'"
void log_ring_buffer_attach_failed(std::string_view shm_name, std::string_view error);

struct IpcStats {
  std::uint32_t ipc_messages_sent;
  std::uint32_t ipc_messages_received;
  std::uint32_t ipc_send_failures;
  std::uint32_t ipc_reconnect_attempts;
};
IpcStats get_ipc_stats() noexcept;

}  // namespace ipc

namespace output {

// Nothing updates these; they read as 0.
extern Counter RENDER_COUNT;
extern Counter UNDERRUN_COUNT;
extern Counter NONZERO_COUNT;

struct AudioOutputStats {
  std::uint32_t render_count;
  std::uint32_t underrun_count;
  std::uint32_t nonzero_audio_count;
};
AudioOutputStats get_audio_output_stats() noexcept;

}  // namespace output

}  // namespace kestrella_diagnostics
