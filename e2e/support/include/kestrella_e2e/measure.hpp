#pragma once
// Measurements of the whole chain on the platform stand-in, shared by the
// end-to-end tests and the benchmarks: the latency an impulse picks up from
// the moment the virtual device takes it from the player to the moment the
// real (simulated) device plays it, and the CPU time a process has used.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_e2e/stack.hpp"

namespace kestrella_e2e {

// The virtual device's IO period (512 frames at 48 kHz) and the daemon's
// output prebuffer: together the least delay the chain can have.
inline constexpr double kVirtualPeriodMs = 512.0 * 1000.0 / 48000.0;
inline constexpr double kPrebufferMs = 50.0;
inline constexpr double kLatencyFloorMs = kVirtualPeriodMs + kPrebufferMs;

struct ImpulseLatencyOptions {
  // The real device whose playing is measured (it must be simulated).
  std::string device_uid;
  std::string bundle_id = "org.kestrella.impulse";
  // Where the player plays: the virtual device (the whole chain) or, to
  // check the measurement itself, straight on `device_uid`.
  std::string player_device = "io.kestrella.device";
  // Impulses this far apart; a latency must stay below it to be paired with
  // its impulse.
  int impulse_ms = 500;
  // How many impulses to measure (after the first that arrives, which is
  // dropped: the output may still be settling then).
  int impulses = 5;
  std::chrono::milliseconds limit = std::chrono::seconds(20);
};

struct ImpulseLatency {
  std::vector<double> samples_ms;  // one per impulse, in arrival order
  double median_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  [[nodiscard]] double median_periods() const { return median_ms / kVirtualPeriodMs; }
  [[nodiscard]] double above_floor_ms() const { return median_ms - kLatencyFloorMs; }
};

// Starts a player of unit impulses (on the virtual device unless told
// otherwise) and measures each impulse's delay: the host reports, for the player's
// stream and for the device, a frame position and the host time of the
// cycle that began there, which turns the impulse's position in the stream
// and its position in what the device played into host times. Needs the
// host, the plug-in and the daemon of `stack` running, with the daemon
// playing on `device_uid`. The error says what was missing.
std::expected<ImpulseLatency, std::string> measure_impulse_latency(Stack& stack, const ImpulseLatencyOptions& options);

// One request to the audio host on its own connection; null when it did not
// answer. (The host's control tool offers a subset of these.)
Json host_request(const Stack& stack, Json request);

// User plus system CPU time of a process so far (from /proc); none when it
// cannot be read.
std::optional<double> process_cpu_seconds(pid_t pid);

}  // namespace kestrella_e2e
