#pragma once
// Levelled, target-tagged logging for the plug-in and the daemon.
//
// Every module logs through the logger of its own target (its module path,
// e.g. "audio_ring::shm"):
//
//   static const auto log = kestrella_logging::logger("audio_ring::shm");
//   log->info("Ring buffer reset: epoch {} -> {}", e, e + 1);
//
// Loggers can be fetched before logging is set up; they then write nowhere
// until init_file_logging / init_file_logging_sync installs the file output.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace kestrella_logging {

// Returns the logger whose name is `target`, creating it on first use with
// the process-wide outputs and level. Thread-safe; never returns null.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace kestrella_logging
