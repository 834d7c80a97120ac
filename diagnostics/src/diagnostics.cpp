/*
 * Defines the process-wide counters and the functions that raise, read and log them. The IO-side
 * functions do nothing but relaxed atomic operations, while the IPC functions that count first
 * update their counter and then write through a cached logger. Sent and received messages also
 * pass through worth_a_line, which thins the lines but not the counts. The get_ functions load
 * their counters one after the other.
 */
#include "kestrella_diagnostics/diagnostics.hpp"

#include <bit>
#include <cmath>

#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/tally.hpp"

namespace kestrella_diagnostics {
namespace {

// Enough because no counter announces other data; every update is still indivisible.
constexpr auto relaxed = std::memory_order_relaxed;

// fetch_add returns the old value, so the sum is this call's own number and concurrent callers get
// different ones. At the wrap the result is 0.
std::uint32_t increment(Counter& counter) noexcept { return counter.fetch_add(1, relaxed) + 1; }

// The first five and then every hundredth message get a line, the
// hundredths at most one in ten seconds: a peer that sends thousands a
// second must not fill the log.
bool worth_a_line(std::uint32_t n, kestrella_logging::Tally& hundredths) {
  // The order matters: the tally is asked only for hundredths, so other messages never use up its
  // ten-second allowance. With #100 logged, #200 two seconds later gets no line.
  return n <= 5 || (n % 100 == 0 && hundredths.count() != 0);
}

spdlog::logger& ipc_log() {
  // Looked up once, on first use; the static keeps the logger alive behind the returned reference.
  static const auto log = kestrella_logging::logger("kestrella_diagnostics::ipc");
  return *log;
}

spdlog::logger& lifecycle_log() {
  static const auto log = kestrella_logging::logger("kestrella_diagnostics::lifecycle");
  return *log;
}

}  // namespace

namespace lifecycle {

Counter IO_START_COUNT{0};
Counter IO_STOP_COUNT{0};

void log_io_start() noexcept { IO_START_COUNT.fetch_add(1, relaxed); }
void log_io_stop() noexcept { IO_STOP_COUNT.fetch_add(1, relaxed); }

void log_client_added(std::uint32_t pid, std::uint32_t stream_id) {
  lifecycle_log().info("DIAG-LIFECYCLE: Client ADDED pid={} stream_id={}", pid, stream_id);
}

void log_client_removed(std::uint32_t pid, std::uint32_t stream_id) {
  lifecycle_log().info("DIAG-LIFECYCLE: Client REMOVED pid={} stream_id={}", pid, stream_id);
}

IoLifecycleCounts get_io_lifecycle_counts() noexcept {
  // The starts are read first, so a start and a stop landing between the loads can turn 4 and 4
  // into 4 starts and 5 stops.
  return {IO_START_COUNT.load(relaxed), IO_STOP_COUNT.load(relaxed)};
}

}  // namespace lifecycle

namespace ring {

Counter RING_WRITE_COUNT{0};
// Zero bits are 0.0f, so the peak reads 0 before any write and a negative peak is never stored.
Counter MAX_SAMPLE_BITS{0};

void log_ring_write(float peak) noexcept {
  RING_WRITE_COUNT.fetch_add(1, relaxed);
  if (!std::isfinite(peak)) return;
  // Stored as bits but compared as floats: as an unsigned integer, a negative float would rank
  // above every positive one.
  const auto peak_bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t current = MAX_SAMPLE_BITS.load(relaxed);
  // A NaN already stored compares false and is replaced.
  while (!(std::bit_cast<float>(current) >= peak)) {
    // A failed exchange reloads current and the loop tests again. If 0.6 is to replace 0.5 but
    // another thread stores 0.8 first, the retry sees 0.8 and stops.
    if (MAX_SAMPLE_BITS.compare_exchange_weak(current, peak_bits, relaxed, relaxed)) return;
  }
}

RingStats get_ring_stats() noexcept {
  return {RING_WRITE_COUNT.load(relaxed), std::bit_cast<float>(MAX_SAMPLE_BITS.load(relaxed))};
}

}  // namespace ring

namespace state {

Counter TOTAL_IO_OPS{0};
Counter NONZERO_IO_OPS{0};

void record_io_op(bool nonzero) noexcept {
  TOTAL_IO_OPS.fetch_add(1, relaxed);
  if (nonzero) NONZERO_IO_OPS.fetch_add(1, relaxed);
}

IoStats get_io_stats() noexcept { return {TOTAL_IO_OPS.load(relaxed), NONZERO_IO_OPS.load(relaxed)}; }

}  // namespace state

namespace ipc {

Counter IPC_MESSAGES_SENT{0};
Counter IPC_MESSAGES_RECEIVED{0};
Counter IPC_SEND_FAILURES{0};
Counter IPC_RECONNECT_ATTEMPTS{0};

void log_ipc_connected(std::uint32_t daemon_pid, std::string_view socket_path) {
  ipc_log().info("DIAG-IPC: CONNECTED to daemon pid={} at {}", daemon_pid, socket_path);
}

void log_ipc_disconnected(std::string_view reason) {
  // Totals since the process started, not for this connection alone, as nothing resets them here.
  ipc_log().info("DIAG-IPC: DISCONNECTED reason='{}' (sent={}, recv={}, failures={})", reason,
                 IPC_MESSAGES_SENT.load(relaxed), IPC_MESSAGES_RECEIVED.load(relaxed), IPC_SEND_FAILURES.load(relaxed));
}

void log_ipc_reconnecting(std::uint32_t attempt, std::uint64_t delay_secs) {
  // A store, not an add: the caller numbers its attempts.
  IPC_RECONNECT_ATTEMPTS.store(attempt, relaxed);
  ipc_log().info("DIAG-IPC: RECONNECTING attempt={} backoff={}s", attempt, delay_secs);
}

void log_ipc_message_sent(std::string_view type_label) {
  const std::uint32_t n = increment(IPC_MESSAGES_SENT);
  // Each direction has its own tally, so busy sending cannot silence the received lines.
  static kestrella_logging::Tally hundredths(std::chrono::seconds(10));
  if (worth_a_line(n, hundredths)) ipc_log().info("DIAG-IPC: SENT #{} type={}", n, type_label);
}

void log_ipc_notification_received(std::string_view type_label) {
  const std::uint32_t n = increment(IPC_MESSAGES_RECEIVED);
  static kestrella_logging::Tally hundredths(std::chrono::seconds(10));
  if (worth_a_line(n, hundredths)) ipc_log().info("DIAG-IPC: RECV #{} type={}", n, type_label);
}

void log_ipc_send_failed(std::string_view type_label, std::string_view error) {
  const std::uint32_t n = increment(IPC_SEND_FAILURES);
  // Not thinned: each failure gets its line.
  ipc_log().info("DIAG-IPC: SEND_FAILED #{} type={} error='{}'", n, type_label, error);
}

void log_ring_buffer_attached(std::string_view shm_name) {
  ipc_log().info("DIAG-IPC: RING_BUFFER attached shm_name={}", shm_name);
}

void log_ring_buffer_attach_failed(std::string_view shm_name, std::string_view error) {
  ipc_log().info("DIAG-IPC: RING_BUFFER attach FAILED shm_name={} error='{}'", shm_name, error);
}

IpcStats get_ipc_stats() noexcept {
  return {IPC_MESSAGES_SENT.load(relaxed), IPC_MESSAGES_RECEIVED.load(relaxed), IPC_SEND_FAILURES.load(relaxed),
          IPC_RECONNECT_ATTEMPTS.load(relaxed)};
}

}  // namespace ipc

namespace output {

Counter RENDER_COUNT{0};
Counter UNDERRUN_COUNT{0};
Counter NONZERO_COUNT{0};

AudioOutputStats get_audio_output_stats() noexcept {
  return {RENDER_COUNT.load(relaxed), UNDERRUN_COUNT.load(relaxed), NONZERO_COUNT.load(relaxed)};
}

}  // namespace output

}  // namespace kestrella_diagnostics
