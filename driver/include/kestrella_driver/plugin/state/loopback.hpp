#pragma once
// A copy of the device's mix for its input stream: a ring of 65536 samples,
// written by WriteMix and read by ReadInput, both on the IO thread. At most
// 65535 samples are held (one slot stays empty); what does not fit is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrella_driver::plugin::state::loopback {

inline constexpr std::size_t LOOPBACK_SIZE = 65536;

inline std::atomic<std::uint32_t> LOOPBACK_WRITE_COUNTER{0};
inline std::atomic<std::uint32_t> LOOPBACK_READ_COUNTER{0};

// Copies as many samples as fit; returns how many were stored.
std::size_t loopback_write(const float* samples, std::size_t count) noexcept;
// Fills `count` samples: what is available, then zeros; returns how many came
// from the loopback.
std::size_t loopback_read(float* samples, std::size_t count) noexcept;
// Write and read positions (0..65535), for the diagnostics thread.
std::uint64_t write_position() noexcept;
std::uint64_t read_position() noexcept;

}  // namespace kestrella_driver::plugin::state::loopback
