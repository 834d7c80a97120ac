/*
 * Turns a collected diagnostics dump into a list of issues, each with a severity, a component, a
 * stable code and advice. General checks on the audio system and the device come first, then the
 * cross-checks of the daemon's section, then the driver's own counters and ring. Missing sections
 * skip the checks that need them, and findings that depend on the audio server's device list are
 * held back when it did not answer. Everything is appended to the dump's list, so issues added
 * earlier, such as those about the settings file, stay in front.
 */
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/issues.hpp"

namespace kestrella_daemon::diagnostics {

namespace {

using kestrella_core::diagnostics::IssueSeverity;

// Holds a reference to the caller's vector, so it must not outlive it; each add is at once visible
// in the dump.
struct IssueList {
  std::vector<DiagnosticIssue>& out;

  void add(IssueSeverity severity, std::string_view component, std::string_view code, std::string message,
           std::string_view suggestion) {
    out.push_back(DiagnosticIssue{severity, std::string(component), std::string(code), std::move(message),
                                  std::string(suggestion)});
  }
};

// The set gives ascending order without duplicates: PIDs 12, 3 and 12 print as "[3, 12]".
std::string pid_list(const std::set<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

// Checks the daemon's section against itself, the device list and the driver's section. The checks
// are independent, so one cause can yield several issues.
void analyze_daemon(const DiagnosticDump& dump, const DaemonDiagnostics& daemon,
                    const AudioServerFindings& audio_server, IssueList& issues) {
  if (const auto& ring = daemon.ring_buffer) {
    if (!ring->session_valid) {
      issues.add(IssueSeverity::Error, "daemon", "RING_SESSION_MISMATCH",
                 fmt::format("Ring buffer session mismatch: creator PID {} != expected {}", ring->creator_pid,
                             ring->expected_daemon_pid),
                 "This indicates a stale ring buffer from a previous daemon. Restart coreaudiod.");
    }
    // The count is a running total, not a rate, and the limit is exclusive: 100 underruns pass,
    // 101 are reported.
    if (ring->underruns > 100) {
      issues.add(IssueSeverity::Warning, "daemon", "RING_BUFFER_UNDERRUNS",
                 fmt::format("High ring buffer underrun count: {}", ring->underruns),
                 "This indicates audio gaps. Check system load or try a larger buffer size.");
    }
    // An unknown flag is skipped rather than read as false. The flag and audio_output_active
    // should agree; each way of differing has its own code, and the one that silences playback is
    // the error.
    if (ring->consumer_ready.has_value()) {
      if (!*ring->consumer_ready && daemon.audio_output_active) {
        issues.add(IssueSeverity::Error, "daemon", "CONSUMER_READY_DESYNC",
                   "AudioOutput is active but consumer_ready=false - driver won't write audio",
                   "This can cause silent playback. Try switching output devices or restarting the daemon.");
      }
      if (*ring->consumer_ready && !daemon.audio_output_active) {
        issues.add(IssueSeverity::Warning, "daemon", "CONSUMER_READY_STALE",
                   "consumer_ready=true but no AudioOutput exists - stale flag",
                   "This is unexpected but harmless. The flag should clear on next AudioOutput creation.");
      }
    }
  }

  // Needs the driver's section: without it nothing is known about its I/O, and
  // DRIVER_NOT_CONNECTED has been reported already.
  if (dump.driver && dump.driver->io_running && !daemon.audio_output_active) {
    issues.add(IssueSeverity::Warning, "daemon", "IO_WITHOUT_OUTPUT",
               "Driver I/O is running but daemon has no active AudioOutput",
               "Audio may not be reaching physical output. Try changing output device.");
  }
  if (!daemon.output_device && daemon.audio_output_active) {
    issues.add(IssueSeverity::Warning, "daemon", "NO_OUTPUT_DEVICE",
               "AudioOutput is active but no output device is configured",
               "Select an output device in Kestrella settings");
  }

  for (const auto& [pid, entry] : daemon.settings_snapshot) {
    if (entry.process_alive) continue;
    issues.add(IssueSeverity::Warning, "daemon", "STALE_PID",
               fmt::format("PID {} ({}) is marked as {} but process is dead", pid, entry.app_name.value_or("unknown"),
                           entry.audio_state),
               "The daemon should clean this up automatically. If it persists, restart the daemon.");
  }

  // Without an answer the device list is empty, and each configured device would be reported as
  // missing.
  if (const auto& uid = daemon.output_device; uid && audio_server.answered) {
    bool listed = false;
    // Matched by UID, not by name, as the configuration stores the UID.
    for (const auto& device : dump.system.output_devices) listed = listed || device.uid == *uid;
    if (!listed) {
      issues.add(IssueSeverity::Error, "system", "OUTPUT_DEVICE_MISSING",
                 fmt::format("Configured output device '{}' is not available", *uid),
                 "The device may have been disconnected. Select a different output device.");
    }
    // Independent of the list check above: a Bluetooth device can be listed and still have no
    // audio connection.
    if (audio_server.output_phantom) {
      issues.add(IssueSeverity::Warning, "bluetooth", "BLUETOOTH_PHANTOM",
                 fmt::format("Device '{}' visible but A2DP connection not established", *uid),
                 "Reconnecting Bluetooth or switching devices may help. The daemon should auto-recover.");
    }
  }

  for (const auto& violation : daemon.invariant_violations) {
    issues.add(IssueSeverity::Warning, "daemon", "STATE_INVARIANT_VIOLATION", violation,
               "This indicates orphaned state. Reset or reload state to fix.");
  }

  // Compares the PIDs the driver serves with those the daemon shows as playing, in both
  // directions. With driver {10, 20} and playing {20, 30}, untracked is {10} and stale is {30}.
  // Sets are used because one process can have several streams.
  if (dump.driver) {
    std::set<std::uint32_t> driver_pids;
    for (const auto& [stream, client] : dump.driver->active_clients) driver_pids.insert(client.pid);
    std::set<std::uint32_t> playing_pids;
    // While the audio server does not answer, no sound reaches the daemon:
    // an app it shows as playing is held idle, and still plays.
    const bool stalled = !audio_server.answered || audio_server.stalled_ms > 0;
    // Stays empty unless the audio server is stalled, so in normal running an idle app that the
    // driver still serves counts as untracked. In a stall, PID 10 from the example above is left
    // out if the daemon shows it as idle.
    std::set<std::uint32_t> held_idle_pids;
    for (const auto& [pid, entry] : daemon.settings_snapshot) {
      if (entry.audio_state == "Playing") playing_pids.insert(pid);
      if (stalled && entry.audio_state == "Idle") held_idle_pids.insert(pid);
    }
    std::set<std::uint32_t> untracked;
    for (auto pid : driver_pids) {
      if (!playing_pids.contains(pid) && !held_idle_pids.contains(pid)) untracked.insert(pid);
    }
    std::set<std::uint32_t> stale;
    for (auto pid : playing_pids) {
      if (!driver_pids.contains(pid)) stale.insert(pid);
    }
    if (!untracked.empty()) {
      issues.add(IssueSeverity::Warning, "connection", "ORPHAN_CLIENT_MISMATCH",
                 fmt::format("Driver has {} PIDs not tracked by daemon: {}", untracked.size(), pid_list(untracked)),
                 "These apps may not appear in Kestrella. The daemon should auto-recover them.");
    }
    if (!stale.empty()) {
      issues.add(IssueSeverity::Info, "connection", "STALE_CLIENT_MISMATCH",
                 fmt::format("Daemon tracks {} PIDs not in driver: {}", stale.size(), pid_list(stale)),
                 "These may be stale entries from apps that disconnected. They should be cleaned up automatically.");
    }
  }
}

}  // namespace

// Reports a failing save and a damaged file separately, since both can hold at once; with neither,
// nothing is added.
void add_state_file_issues(std::vector<DiagnosticIssue>& list, const state::shared::StateFileHealth::Status& health) {
  IssueList issues{list};
  if (health.save_error) {
    issues.add(IssueSeverity::Error, "daemon", "STATE_SAVE_FAILED",
               fmt::format("Settings cannot be saved: {}", *health.save_error),
               "Free space on the disk or make the settings folder writable; the daemon keeps retrying and saves "
               "as soon as it can.");
  }
  if (health.damage) {
    const auto& damage = *health.damage;
    // Several kept copies are named together: "a and b".
    const bool copies = damage.kept_as.find(" and ") != std::string::npos;
    std::string message;
    // Zero restored settings means a reset, and the text then names no count.
    if (damage.restored == 0) {
      message = copies ? "The settings files were damaged and the settings were reset"
                       : "The settings file was damaged and the settings were reset";
    } else {
      message = fmt::format("The settings file was damaged; {} settings were restored", damage.restored);
    }
    if (!damage.kept_as.empty()) {
      // The separator fits the sentence begun above. Three restored settings and one copy x give
      // "The settings file was damaged; 3 settings were restored, the damaged copy is kept as x";
      // after a reset a semicolon joins the parts instead.
      message += fmt::format("{}the damaged {} kept as {}", damage.restored == 0 ? "; " : ", ",
                             copies ? "copies are" : "copy is", damage.kept_as);
    }
    issues.add(IssueSeverity::Warning, "daemon", "STATE_FILE_DAMAGED", std::move(message),
               "Check the settings in Kestrella; the damaged copy can be removed once they are right.");
  }
}

// For a caller without findings of its own: it asks for the phantom state directly in the calling
// thread, without the time limit that collect_diagnostics sets, and leaves the other findings at
// their defaults.
void analyze_issues(DiagnosticDump& dump) {
  AudioServerFindings findings;
  if (dump.daemon && dump.daemon->output_device) {
    findings.output_phantom =
        coreaudio_utils::devices::status::is_bluetooth_phantom_available(*dump.daemon->output_device);
  }
  analyze_issues(dump, findings);
}

void analyze_issues(DiagnosticDump& dump, const AudioServerFindings& audio_server) {
  // Writes straight into dump.issues without clearing it, so a second run on the same dump would
  // add the same issues again.
  IssueList issues{dump.issues};

  if (!audio_server.answered) {
    // A positive stalled_ms names how long a call has been waiting; at zero no such time is known,
    // and the text speaks of the late device list.
    issues.add(IssueSeverity::Error, "system", "AUDIO_SYSTEM_NOT_RESPONDING",
               audio_server.stalled_ms > 0
                   ? fmt::format("The audio system is not responding: a call has waited {} ms", audio_server.stalled_ms)
                   : std::string("The audio system is not responding: the device list did not come in time"),
               "Sound and device changes wait until the audio system answers again; Kestrella keeps every setting "
               "and resumes by itself.");
  }
  // A missing section can mean that no plug-in was listening or that its report did not come
  // within the wait; both end in this issue.
  if (!dump.driver) {
    issues.add(IssueSeverity::Error, "driver", "DRIVER_NOT_CONNECTED", "Driver is not connected to daemon",
               "Restart coreaudiod: sudo killall coreaudiod");
  }
  // Without the audio server's answer the dump lists no device: nothing can
  // be said about the virtual device.
  if (audio_server.answered && dump.system.kestrella_device_exists && !dump.system.kestrella_is_default) {
    issues.add(IssueSeverity::Info, "system", "NOT_DEFAULT", "Kestrella is not the system default output device",
               "Set Kestrella as default in System Settings > Sound");
  }
  // Excludes NOT_DEFAULT above, which requires the device to exist, so at most one of the two is
  // reported.
  if (audio_server.answered && !dump.system.kestrella_device_exists) {
    issues.add(IssueSeverity::Error, "system", "DEVICE_NOT_INSTALLED",
               "Kestrella virtual audio device is not installed", "Run the installer to install the Kestrella driver");
  }

  // The dump is read while issues grows its list; that works because analyze_daemon does not read
  // dump.issues.
  if (dump.daemon) analyze_daemon(dump, *dump.daemon, audio_server, issues);

  if (const auto& driver = dump.driver) {
    // The limit is exclusive: 10 failures pass, 11 are reported.
    if (driver->counters.ipc_send_failures > 10) {
      issues.add(IssueSeverity::Warning, "driver", "HIGH_IPC_FAILURES",
                 fmt::format("High IPC send failure count: {}", driver->counters.ipc_send_failures),
                 "Check if daemon is running. IPC failures indicate communication problems.");
    }
    // The driver's view of the ring is checked apart from the daemon's, since the driver may still
    // hold an old ring while the daemon's own is valid.
    if (driver->ring_buffer && !driver->ring_buffer->session_valid) {
      issues.add(IssueSeverity::Error, "driver", "DRIVER_RING_SESSION_MISMATCH",
                 fmt::format("Driver has stale ring buffer: creator {} != daemon {}", driver->ring_buffer->creator_pid,
                             driver->ring_buffer->expected_daemon_pid),
                 "Restart coreaudiod to re-establish the shared memory connection.");
    }
  }
}

}  // namespace kestrella_daemon::diagnostics
