/*
 * Carries out what the daemon asks for once the listening thread has decoded a line.
 * handle_notification picks a branch by notification type: settings go into the cache, while
 * volume, mute, sleep and format changes go into process-wide state, mostly followed by a notice
 * to the audio host. Answers to the daemon pass through write_reply, which shares the link's write
 * stream with other threads under its mutex. SettingsResync links two separate lines, asking for
 * all settings after a reset and recognising the answer when it comes in later. Format changes are
 * validated first, then applied and confirmed, or rejected with a reason.
 */
#include "kestrella_driver/ipc/notifications.hpp"

#include <chrono>
#include <thread>

#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/plugin/render_thread.hpp"
#include "kestrella_driver/plugin/state/activity.hpp"
#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/tally.hpp"

namespace kestrella_driver::ipc::notifications {
namespace {

namespace proto = kestrella_driver_protocol;
namespace diag = kestrella_diagnostics;
namespace state = plugin::state;
namespace ring = plugin::state::ring_buffer;
namespace globals = plugin::state::globals;
using N = proto::DriverNotification;

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::notifications");
  return logger;
}

// Keeps an absent device apart from an empty name in the log: the first prints None, the second
// Some("").
std::string debug_uid(const std::optional<std::string>& uid) {
  return uid ? fmt::format("Some({:?})", *uid) : std::string("None");
}

// Tries the cheap check first and attaches again only if the present ring fails it. An answer is
// sent in each case.
void handle_request_reattach_ring_buffer(std::uint32_t daemon_pid, const transport::WriteStream& write_stream) {
  log()->info("Driver IPC: Ring buffer reattach requested by daemon (pid={})", daemon_pid);
  const bool valid = ring::validate_ring_buffer(daemon_pid);
  // Reports whether a new attachment was made, so it also stays false when the present ring proved
  // valid and was kept.
  bool reattached = false;
  if (valid) {
    log()->info("Driver IPC: Ring buffer validated successfully, no re-attach needed");
  } else {
    log()->info("Driver IPC: Ring buffer validation failed, doing full re-attach");
    // The daemon is told what really happened: a refused or failed attachment
    // leaves no ring attached and must not read as a success.
    reattached = ring::attach_ring_buffer(daemon_pid);
    if (reattached) {
      log()->info("Driver IPC: Ring buffer reattached");
    } else {
      log()->warn("Driver IPC: Ring buffer re-attach failed; no ring attached");
    }
  }
  write_reply(write_stream, proto::DriverMessage{proto::DriverMessage::RingBufferReattached{reattached}},
              "RingBufferReattached", "Failed to send ring buffer reattach ack: {}");
}

}  // namespace

// Sends one message while holding the stream's mutex, so messages from different threads cannot
// interleave; callers must not hold that mutex already. Having no stream returns false without a
// log line, while a failed send is logged and counted under type_label. The stream is left in
// place after a failure.
bool write_reply(const transport::WriteStream& write_stream, const proto::DriverMessage& message,
                 const char* type_label, const char* failure_line) {
  std::lock_guard lock(write_stream->mutex);
  if (!write_stream->stream) return false;
  if (auto sent = transport::send_message(*write_stream->stream, message); !sent) {
    // The text arrives as a plain pointer, so its format is checked only at run time. Each
    // caller's line needs exactly one {} to show the error message.
    log()->warn(fmt::runtime(failure_line), sent.error().message);
    diag::ipc::log_ipc_send_failed(type_label, sent.error().message);
    return false;
  }
  diag::ipc::log_ipc_message_sent(type_label);
  return true;
}

// The five groups are read one after another with no lock around them all, so counters from
// different groups may be slightly out of step while audio is running.
kestrella_core::diagnostics::DiagnosticCounters collect_diagnostic_counters() {
  const auto life = diag::lifecycle::get_io_lifecycle_counts();
  const auto ring_stats = diag::ring::get_ring_stats();
  const auto io = diag::state::get_io_stats();
  const auto ipc = diag::ipc::get_ipc_stats();
  const auto out = diag::output::get_audio_output_stats();
  kestrella_core::diagnostics::DiagnosticCounters c;
  c.io_start_count = life.io_start_count;
  c.io_stop_count = life.io_stop_count;
  c.ring_write_count = ring_stats.ring_write_count;
  c.ring_max_sample = ring_stats.ring_max_sample;
  c.total_io_ops = io.total_io_ops;
  c.nonzero_io_ops = io.nonzero_io_ops;
  c.ipc_messages_sent = ipc.ipc_messages_sent;
  c.ipc_messages_received = ipc.ipc_messages_received;
  c.ipc_send_failures = ipc.ipc_send_failures;
  c.ipc_reconnect_attempts = ipc.ipc_reconnect_attempts;
  c.render_count = out.render_count;
  c.underrun_count = out.underrun_count;
  c.nonzero_audio_count = out.nonzero_audio_count;
  return c;
}

kestrella_core::diagnostics::DriverExtendedDiagnostics collect_extended_diagnostics() {
  kestrella_core::diagnostics::DriverExtendedDiagnostics d;
  d.io_running = state::is_io_running();
  d.active_clients = state::collect_active_clients();
  // Counted from the list just collected instead of being asked for separately, so the number and
  // the list in one report agree.
  d.io_client_count = static_cast<std::uint32_t>(d.active_clients.size());
  d.counters = collect_diagnostic_counters();
  // Read once, so the attached flag, session id and creator pid come from the same call.
  const auto session = ring::get_ring_buffer_session_info();
  d.ring_buffer_attached = session.attached;
  d.ring_buffer_session_id = session.session_id;
  d.ring_buffer_creator_pid = session.creator_pid;
  d.daemon_pid = ring::DAEMON_PID.load();
  d.output_device = ring::get_output_device_for_reconnect();
  d.master_volume = globals::MASTER_VOLUME.load();
  d.master_mute = globals::MASTER_MUTE.load();
  return d;
}

// Announces the same property twice, 50 ms apart, so that apps see the device go and come back and
// read its format anew. Without a host interface or a device id there is nobody to tell or nothing
// to name, so it stops before the first notice.
void force_reinit_apps() {
  log()->info("Driver IPC: Force reinit apps requested (sample rate change)");
  if (!state::get_host_interface()) {
    log()->warn("Cannot force reinit apps: no host interface");
    return;
  }
  if (!state::get_device_id()) {
    log()->warn("Cannot force reinit apps: no device ID");
    return;
  }
  log()->info("Sending DeviceIsAlive=false notification to force app reinit");
  notify_device_alive_changed();
  // Keeps the two notices apart. The listening thread sleeps here, so no further line from the
  // daemon is read in the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log()->info("Sending DeviceIsAlive=true notification to complete app reinit");
  notify_device_alive_changed();
  log()->info("Force reinit complete - apps should now query fresh sample rate");
}

// Folds a burst of resets into one query. While a request younger than GIVE_UP_AFTER is open,
// further resets get AlreadyAsked and send nothing; an older one counts as lost and is sent again.
// Only NotSent tells the caller that no answer is on its way.
SettingsResync::Request SettingsResync::request(const transport::WriteStream& write_stream, Clock::time_point now) {
  if (asked_at_ && now - *asked_at_ < GIVE_UP_AFTER) {
    log()->trace("Driver IPC: Settings already requested after an earlier reset");
    return Request::AlreadyAsked;
  }
  if (!write_reply(write_stream, proto::DriverMessage{proto::DriverMessage::DriverQueryAll{}}, "DriverQueryAll",
                   "Failed to request all settings after reset: {}")) {
    // Forgets an expired request too, so the next reset tries to send at once.
    asked_at_.reset();
    return Request::NotSent;
  }
  log()->trace("Driver IPC: Requested all settings after reset");
  // Set only after a successful send. The answer cannot be missed in between, because the thread
  // that asks here is also the one that reads the next line.
  asked_at_ = now;
  return Request::Sent;
}

// Returns true only if the line was the awaited settings map and has been used up. On false
// nothing has changed, so the caller may treat the line as something else and the request stays
// open.
bool SettingsResync::take_answer(std::string_view line, cache::SettingsCache& cache) {
  // The daemon writes the envelope's tag first; other lines (client pushes
  // forwarded to this link can be megabytes long) are not parsed at all.
  if (!asked_at_ || !line.starts_with(R"({"status":"ok")")) return false;
  auto reply = kestrella_core::Response::from_json(line);
  if (!reply || !reply->is_ok()) return false;
  // Every other reply to the plug-in is an object with named fields, which
  // does not read as a map keyed by process ids.
  auto map = proto::read_settings_map(std::get<kestrella_core::Response::Ok>(reply->value).data);
  if (!map) return false;
  // Closed only now that the map has been read, so an Ok reply to some other message does not end
  // the wait.
  asked_at_.reset();
  cache::SettingsMap settings(map->begin(), map->end());
  // Clients of processes the daemon no longer lists play at unity, as after
  // the reset itself; the others take their settings at the next IO cycle.
  for (std::size_t slot = 0; slot < state::activity::TABLE_SIZE; ++slot) {
    const std::uint32_t pid = state::activity::CLIENT_PIDS[slot].load(std::memory_order_acquire);
    // A pid of 0 marks a slot without a client. With slots holding 412, 0 and 530 and a map naming
    // only 412, just 530 is reset. The loop has to run before settings is moved into the cache
    // below.
    if (pid != 0 && !settings.contains(pid)) state::activity::reset_cached_settings_for_pid(pid);
  }
  const std::size_t entries = settings.size();
  cache.replace_all(std::move(settings));
  // A client that resets in a loop resets this link too: a line each would
  // fill the log, so there is one in ten seconds at most.
  static kestrella_logging::Tally refreshes(std::chrono::seconds(10));
  if (const auto n = refreshes.count()) {
    log()->debug("Driver IPC: Settings cache refreshed after reset with {} entries ({} since the last such line)",
                 entries, n);
  }
  return true;
}

// Visits the value twice: once to record its name in the diagnostics, whatever the type, and once
// to act on it. The chain of type tests has no final branch, so a new notification type without a
// test of its own would compile, be recorded, and do nothing.
void handle_notification(const proto::DriverNotification& notification, cache::SettingsCache& cache,
                         const transport::WriteStream& write_stream, SettingsResync& resync) {
  std::visit([](const auto& v) { diag::ipc::log_ipc_notification_received(std::decay_t<decltype(v)>::json_name); },
             notification.value);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // One of these comes for every client's "set" (thousands a second
        // from a busy client): their lines are for tracing only.
        if constexpr (std::is_same_v<T, N::SettingsUpdated>) {
          log()->trace("Driver IPC: Settings updated for PID {}", v.pid);
          cache.insert(v.pid, v.settings);
        } else if constexpr (std::is_same_v<T, N::SettingsRemoved>) {
          log()->trace("Driver IPC: Settings removed for PID {}", v.pid);
          cache.remove(v.pid);
          // Removing the cache entry is not enough, because a playing client has its own copy of
          // the settings in the activity table and would go on using it.
          state::activity::reset_cached_settings_for_pid(v.pid);
        } else if constexpr (std::is_same_v<T, N::AllSettingsReset>) {
          static kestrella_logging::Tally resets(std::chrono::seconds(10));
          if (const auto n = resets.count())
            log()->info("Driver IPC: All settings reset ({} since the last such line)", n);
          // When a query was sent or is already open, the old entries stay in use until
          // take_answer swaps in the new map. Clients whose settings survive the reset are then
          // not thrown back to unity in between.
          if (resync.request(write_stream) == SettingsResync::Request::NotSent) {
            // No link to ask over: the reconnection's own query refills the
            // cache; until then nothing in it is to be trusted.
            cache.clear();
            state::activity::reset_all_cached_settings();
          }
        } else if constexpr (std::is_same_v<T, N::OutputDeviceChanged>) {
          log()->info("Driver IPC: Output device changed to {} - updating local state", debug_uid(v.device_uid));
          // Only stored here; collect_extended_diagnostics reports the same value.
          ring::set_output_device_for_reconnect(v.device_uid);
        } else if constexpr (std::is_same_v<T, N::Keepalive>) {
          // Its only effect: a line arrived, so the read time-out starts again.
        } else if constexpr (std::is_same_v<T, N::VolumeSync>) {
          log()->info("Driver IPC: Volume sync from daemon: {:.2f}", v.volume);
          // Stored before the host is notified, since the host may read the property as soon as it
          // hears of the change. MuteSync below keeps the same order.
          globals::MASTER_VOLUME.store(v.volume);
          notify_volume_property_changed();
        } else if constexpr (std::is_same_v<T, N::MuteSync>) {
          log()->info("Driver IPC: Mute sync from daemon: {}", v.mute);
          globals::MASTER_MUTE.store(v.mute);
          notify_mute_property_changed();
        } else if constexpr (std::is_same_v<T, N::SystemWillSleep>) {
          log()->info("Driver IPC: System will sleep - pausing ring buffer writes");
          // The render thread is told first and the flag set after it. Waking undoes the two in
          // reverse, clearing the flag before the render thread starts again.
          plugin::render_thread::on_system_sleep();
          globals::set_system_sleeping(true);
        } else if constexpr (std::is_same_v<T, N::SystemDidWake>) {
          log()->info("Driver IPC: System woke - resuming ring buffer writes");
          globals::set_system_sleeping(false);
          plugin::render_thread::on_system_wake();
          const std::uint32_t daemon_pid = ring::DAEMON_PID.load();
          if (daemon_pid != 0) {
            log()->info("Driver IPC: Reattaching ring buffer on wake (daemon pid={})", daemon_pid);
            // Attaches without validating the present ring first, unlike a reattach request, and
            // sends the daemon no answer. A pid of 0 means that no daemon is known, so there is
            // nothing to attach to.
            ring::attach_ring_buffer(daemon_pid);
          } else {
            log()->warn("Driver IPC: No daemon PID known on wake, ring buffer reattach skipped");
          }
        } else if constexpr (std::is_same_v<T, N::RequestDiagnostics>) {
          log()->debug("Driver IPC: Diagnostics requested by daemon");
          if (write_reply(
                  write_stream,
                  proto::DriverMessage{proto::DriverMessage::DriverReportDiagnostics{collect_diagnostic_counters()}},
                  "DriverReportDiagnostics", "Failed to send diagnostics: {}")) {
            log()->debug("Sent diagnostics report to daemon");
          }
        } else if constexpr (std::is_same_v<T, N::RequestExtendedDiagnostics>) {
          log()->debug("Driver IPC: Extended diagnostics requested by daemon");
          if (write_reply(write_stream,
                          proto::DriverMessage{
                              proto::DriverMessage::DriverReportExtendedDiagnostics{collect_extended_diagnostics()}},
                          "DriverReportExtendedDiagnostics", "Failed to send extended diagnostics: {}")) {
            log()->debug("Sent extended diagnostics report to daemon");
          }
        } else if constexpr (std::is_same_v<T, N::RequestWakeApps>) {
          log()->info("Driver IPC: Wake apps requested by daemon (silence detected)");
          // Neither value has changed; the notices themselves are what is meant to stir the apps.
          notify_volume_property_changed();
          notify_mute_property_changed();
          log()->info("Driver IPC: Sent volume and mute property notifications to wake apps");
        } else if constexpr (std::is_same_v<T, N::RequestForceReinitApps>) {
          force_reinit_apps();
        } else if constexpr (std::is_same_v<T, N::RequestReattachRingBuffer>) {
          handle_request_reattach_ring_buffer(v.daemon_pid, write_stream);
        } else if constexpr (std::is_same_v<T, N::AudioFormatSync>) {
          audio_format::handle_audio_format_sync(v.format, write_stream);
        }
      },
      notification.value);
}

}  // namespace kestrella_driver::ipc::notifications

namespace kestrella_driver::ipc::audio_format {
namespace {

namespace proto = kestrella_driver_protocol;
namespace timing = plugin::state::timing;

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::ipc::audio_format");
  return logger;
}

}  // namespace

// Compares the four parts of the format with the stored ones, stores them together if at least one
// differs, and then notifies the host. Returns false only when nothing differed. Going from 512 to
// 256 frames at the same rate, depth and channel count sets buffer_changed alone, yet the sample
// rate and available formats notices still go out, followed by the buffer size one if there is a
// device.
bool apply_audio_format(const proto::AudioFormat& format) {
  const timing::Format current = timing::FORMAT_STATE.format();
  // Turns the protocol's depth value into a plain number of bits, the form in which the stored
  // format keeps it, so the two can be compared.
  const unsigned bits = kestrella_core::audio::bits(format.bit_depth);
  const bool rate_changed = current.sample_rate != format.sample_rate;
  const bool buffer_changed = current.buffer_frames != format.buffer_size;
  const bool depth_changed = current.bit_depth != bits;
  const bool channels_changed = current.channels != format.channels;
  if (rate_changed) {
    log()->info("AudioFormatSync: changing sample rate from {} Hz to {} Hz", current.sample_rate, format.sample_rate);
  }
  if (buffer_changed) {
    log()->info("AudioFormatSync: changing buffer size from {} to {} frames", current.buffer_frames,
                format.buffer_size);
  }
  if (depth_changed) log()->info("AudioFormatSync: changing bit depth from {} to {} bit", current.bit_depth, bits);
  if (channels_changed) {
    log()->info("AudioFormatSync: changing channels from {} to {}", current.channels, format.channels);
  }
  if (!rate_changed && !buffer_changed && !depth_changed && !channels_changed) {
    log()->debug("AudioFormatSync: no changes needed, format already matches");
    return false;
  }
  // A false result here is not a failure: the format is stored and the notices below still have to
  // go out.
  if (!timing::FORMAT_STATE.update_format(format.sample_rate, format.buffer_size, static_cast<std::uint8_t>(bits),
                                          format.channels)) {
    log()->debug(
        "AudioFormatSync: format stored but ticks_per_buffer not calculated (mach timebase not ready - render "
        "thread will update)");
  }
  // Read back after the update, so the line shows what was stored and not what was asked for.
  const timing::Format stored = timing::FORMAT_STATE.format();
  log()->info("AudioFormatSync: applied - rate={} Hz, buffer={} frames, ticks={}", stored.sample_rate,
              stored.buffer_frames, timing::FORMAT_STATE.load(timing::FormatTimingState::TICKS));
  notify_sample_rate_property_changed();
  notify_available_formats_changed();
  log()->debug("Notified CoreAudio of available formats change");
  // The buffer size and stream configuration notices are sent only when a device id is known; the
  // two above are called without this check.
  const bool has_device = plugin::state::get_device_id().has_value();
  if (buffer_changed && has_device) {
    notify_buffer_size_property_changed();
    log()->debug("Notified CoreAudio of buffer size property change");
  }
  if (channels_changed && has_device) {
    notify_stream_configuration_changed();
    log()->debug("Notified CoreAudio of stream configuration change");
  }
  return true;
}

// Echoes the format it is given, which is the one the daemon asked for, and logs it only if the
// send worked.
void send_confirmation(const transport::WriteStream& write_stream, const proto::AudioFormat& format) {
  if (notifications::write_reply(write_stream,
                                 proto::DriverMessage{proto::DriverMessage::DriverAudioFormatChanged{format}},
                                 "DriverAudioFormatChanged", "Failed to send audio format confirmation: {}")) {
    log()->info("Sent audio format confirmation to daemon: {} Hz / {} frames / {} bit / {} ch", format.sample_rate,
                format.buffer_size, kestrella_core::audio::bits(format.bit_depth), format.channels);
  }
}

void send_rejection(const transport::WriteStream& write_stream, const std::string& reason,
                    const proto::AudioFormat& format) {
  notifications::write_reply(write_stream,
                             proto::DriverMessage{proto::DriverMessage::DriverAudioFormatRejected{reason, format}},
                             "DriverAudioFormatRejected", "Failed to send audio format rejection: {}");
}

// Answers a format request with either a confirmation or a rejection, as far as the link allows.
// Running I/O does not hold the change back; it is only noted in the log.
void handle_audio_format_sync(const proto::AudioFormat& format, const transport::WriteStream& write_stream) {
  if (plugin::state::is_io_running()) {
    log()->info("AudioFormatSync applying during I/O: {} Hz / {} frames / {} bit / {} ch", format.sample_rate,
                format.buffer_size, kestrella_core::audio::bits(format.bit_depth), format.channels);
  }
  // Checked before anything is stored, so a rejected format leaves the current one and the host
  // untouched. The daemon gets the reason together with the format it sent.
  if (auto valid = format.validate(); !valid) {
    log()->warn("AudioFormatSync rejected: {}", valid.error());
    send_rejection(write_stream, valid.error(), format);
    return;
  }
  // The result is not needed: a format that already matches is confirmed as well, so the daemon is
  // not left waiting when there was nothing to change.
  apply_audio_format(format);
  send_confirmation(write_stream, format);
}

}  // namespace kestrella_driver::ipc::audio_format
