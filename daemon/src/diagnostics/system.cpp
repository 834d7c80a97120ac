/*
 * Gathers a snapshot of the host for a diagnostics report: the macOS version, read from a child
 * process, and the output devices known to CoreAudio. collect_system_diagnostics runs both steps
 * and fills one SystemDiagnostics. A source that fails does not end the collection: the version
 * becomes "unknown", and a failed device listing is logged and leaves the list empty.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "kestrella_core/utf8.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/system.hpp"
#include "kestrella_logging/logger.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/paths.h"

namespace kestrella_daemon::diagnostics::system {

namespace {

auto system_log() { return kestrella_logging::logger("kestrella_daemon::diagnostics::system"); }

// Both indexes are inclusive, hence the + 1: " 14.5\n" gives first 1 and last 4, so four
// characters are kept.
std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, because substr throws when it is given npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string macos_version() {
  // Started by its absolute path, never through a PATH search.
  const std::string program = platform::map_path("/usr/bin/sw_vers");
  const std::vector<std::string> args{"-productVersion"};
  const auto run = macos_process_info::run_child(program, args, {.timeout = std::chrono::seconds(30)});
  // Text that is not valid UTF-8 is dropped, so that only well-formed text reaches the report.
  if (!run || !kestrella_core::valid_utf8(run->out)) return "unknown";
  return trim(run->out);
}

SystemDiagnostics collect_system_diagnostics() {
  SystemDiagnostics out;
  out.macos_version = macos_version();
  collect_output_devices(out);
  return out;
}

void collect_output_devices(SystemDiagnostics& out) {
  // The plug-in's device is a virtual one: without virtual devices it could
  // never be found.
  const auto devices =
      coreaudio_utils::devices::enumeration::enumerate_output_devices({.exclude_uids = {}, .include_virtual = true});
  if (!devices) {
    system_log()->warn("Failed to get output devices: {}", devices.error());
  } else {
    const auto default_uid = coreaudio_utils::devices::control::get_default_output_device_uid();
    for (const auto& device : *devices) {
      kestrella_core::diagnostics::DeviceDiagnosticInfo info;
      info.uid = device.uid;
      info.name = device.name;
      // Without a known default UID no device is marked as the default.
      info.is_default = default_uid && device.uid == *default_uid;
      info.is_kestrella =
          device.name.find("Kestrella") != std::string::npos || device.uid.find("Kestrella") != std::string::npos;
      out.output_devices.push_back(std::move(info));
    }
  }

  // This also runs after a failed listing; the searches then find nothing in an empty list and the
  // flags come out false.
  const auto kestrella = std::find_if(out.output_devices.begin(), out.output_devices.end(),
                                      [](const auto& device) { return device.is_kestrella; });
  out.kestrella_device_exists = kestrella != out.output_devices.end();
  // The && keeps the end iterator from being dereferenced.
  out.kestrella_is_default = out.kestrella_device_exists && kestrella->is_default;
  const auto current = std::find_if(out.output_devices.begin(), out.output_devices.end(),
                                    [](const auto& device) { return device.is_default; });
  if (current != out.output_devices.end()) out.current_default_device = current->name;
}

}  // namespace kestrella_daemon::diagnostics::system
