#pragma once
// Known system daemons that hold audio streams without ever playing sound;
// the plug-in event handling filters them out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::network::system_process {

inline constexpr std::array<std::string_view, 11> KNOWN_SILENT_DAEMONS{
    "replayd",        "audioanalyticsd",         "systemstats",     "audioclocksyncd", "airportd",         "symptomsd",
    "mediaanalysisd", "AMPDeviceDiscoveryAgent", "bluetoothaudiod", "rapportd",        "kestrella-daemon",
};

inline constexpr std::size_t SYSTEM_PROCESS_CACHE_LIMIT = 1000;
inline constexpr std::size_t SYSTEM_PROCESS_CACHE_EVICTION = 500;

// Blocking: reads the process's executable and tests whether its path ends
// with one of the known names (a plain suffix test).
bool is_known_silent_daemon(const state::shared::ProcessLookup& lookup, std::uint32_t pid);

// The cached answer, or is_known_silent_daemon on the blocking pool (a failed
// check counts as not silent), then cached; a full cache first drops half.
asio::awaitable<bool> is_system_process(state::shared::SharedState state, std::uint32_t pid);

// For tests: the number of cached answers, and emptying the cache.
std::size_t system_process_cache_size();
void clear_system_process_cache();

}  // namespace kestrella_daemon::network::system_process
