#pragma once
// IO diagnostics: one line per kind of IO operation the host asks about, and
// detailed lines for the first calls of each group of IO operations.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrella_driver::plugin::diagnostics {

// Indexed by (operation AND 0xF); the first five calls of a group are logged.
inline std::atomic<std::uint32_t> DETAILED_COUNTERS[16]{};
// Bit (operation AND 0x1F): the will-do line of that operation was logged.
inline std::atomic<std::uint32_t> LOGGED_WILL_OPS{0};

// "ProcessOutput" for 'pout' and so on; "Unknown" for other codes.
std::string_view op_to_name(std::uint32_t operation);
void log_will_do(std::uint32_t operation, bool will_do, bool in_place);
// Looks at no more than the frames × channels samples the buffers hold (at
// most 200 samples and 1000 bytes).
void log_do_io_detailed(std::uint32_t operation, std::uint32_t stream, std::uint32_t frames, std::uint32_t channels,
                        const void* main_buffer, const void* secondary_buffer);

}  // namespace kestrella_driver::plugin::diagnostics
