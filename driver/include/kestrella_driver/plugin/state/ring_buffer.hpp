#pragma once
// The plug-in's side of the shared-memory audio ring: the attached ring, its
// attachment for a given daemon, and the real-time write of each cycle's mix.
// Also the few values the daemon connection keeps here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrella_driver::plugin::state::ring_buffer {

// The plug-in always attaches by this name.
inline constexpr std::string_view RING_NAME = "/kestrella_audio_ring";

// The daemon the plug-in registered with (0 while unknown).
inline std::atomic<std::uint32_t> DAEMON_PID{0};
// Stream id of the client registered from the daemon's own process.
inline std::atomic<std::uint32_t> DAEMON_STREAM_ID{0};
inline std::atomic<std::uint32_t> RING_WRITE_COUNTER{0};
inline std::atomic<std::uint32_t> SESSION_MISMATCH_COUNTER{0};
// IO runs; read by the daemon connection after a reconnection.
inline std::atomic<bool> IO_RUNNING_FOR_RECONNECT{false};

// Attaches the ring for the daemon `daemon_pid` (waiting for the ring lock):
// drops any attached ring, attaches by name, refuses a ring whose creator is
// another process, and adopts the ring's rate and channel count when they are
// valid. This is the entry point of the daemon connection's on-connected
// callback. Returns whether a ring is attached afterwards.
bool attach_ring_buffer(std::uint32_t daemon_pid);
// The same against another object name (tests create their own rings).
bool attach_ring_buffer_named(std::uint32_t daemon_pid, const std::string& name);
// Test tooling: makes attach_ring_buffer use `name` instead of RING_NAME
// (an empty name restores it), so tests can run against rings of their own.
void use_ring_name_for_tests(std::string name);
// Drops the attached ring, if any (unmaps; never unlinks).
void detach_ring_buffer();

// Whether the attached ring belongs to `daemon_pid` (only tries the lock).
bool validate_ring_buffer(std::uint32_t daemon_pid);

// Real-time: writes the mix into the ring when it is attached, its consumer
// is ready, the system is awake and the ring's creator is the known daemon.
// Returns whether a write was made (possibly truncated by the ring).
bool try_write_to_ring_buffer(const float* samples, std::size_t count) noexcept;

struct SessionInfo {
  std::uint64_t session_id;
  bool attached;
  std::uint32_t creator_pid;
};
SessionInfo get_ring_buffer_session_info();

// Ring statistics for the diagnostics thread (only tries the lock).
struct RingStats {
  std::uint64_t write_pos, read_pos, available, total_written, total_read;
};
std::optional<RingStats> try_ring_stats();

// The output device the daemon last announced.
std::optional<std::string> get_output_device_for_reconnect();
// Only tries the lock; the value is dropped when it is busy.
void set_output_device_for_reconnect(std::optional<std::string> value);
// Clears the value only when the lock is free at once (used with the state's
// write lock held).
void try_clear_output_device_for_reconnect();

}  // namespace kestrella_driver::plugin::state::ring_buffer
