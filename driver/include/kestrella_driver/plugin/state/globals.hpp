#pragma once
// Process-wide values of the device: master volume and mute, the sleep flag
// and the streams' is-active flags. Single values, read and written without a
// lock from any thread.

#include <atomic>
#include <cstdint>

namespace kestrella_driver::plugin::state::globals {

inline std::atomic<float> MASTER_VOLUME{1.0f};
inline std::atomic<bool> MASTER_MUTE{false};
// While set, ring writes and the clock pause.
inline std::atomic<bool> SYSTEM_SLEEPING{false};
inline std::atomic<bool> INPUT_STREAM_ACTIVE{false};
inline std::atomic<bool> OUTPUT_STREAM_ACTIVE{false};

// For the streams' is-active property: 3 is the input, 4 the output stream.
void set_stream_active(std::uint32_t stream_object_id, bool active);
// For the daemon connection; logs whether ring writes pause or resume.
void set_system_sleeping(bool sleeping);

}  // namespace kestrella_driver::plugin::state::globals
