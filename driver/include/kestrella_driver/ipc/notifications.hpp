#pragma once
// Carries out the daemon's pushes on the connection thread, one at a time:
// settings, master volume and mute, sleep and wake, the remembered output
// device, ring validation and re-attachment, format syncs and diagnostics
// requests, answering on the write stream where a reply is due.

#include "kestrella_core/diagnostics.hpp"
#include "kestrella_driver/ipc/cache.hpp"
#include "kestrella_driver/ipc/property_notifications.hpp"
#include "kestrella_driver/ipc/transport.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_driver::ipc::notifications {

void handle_notification(const kestrella_driver_protocol::DriverNotification& notification, cache::SettingsCache& cache,
                         const transport::WriteStream& write_stream);

// The plug-in's counters in their fixed order.
kestrella_core::diagnostics::DiagnosticCounters collect_diagnostic_counters();
kestrella_core::diagnostics::DriverExtendedDiagnostics collect_extended_diagnostics();

// Two device-alive announcements 50 ms apart, so that applications read the
// device again.
void force_reinit_apps();

// Writes a reply under the waiting write-stream lock; a missing stream drops
// it silently, a failed write is logged and counted and leaves the stream as
// it is. Returns whether it was written.
bool write_reply(const transport::WriteStream& write_stream, const kestrella_driver_protocol::DriverMessage& message,
                 const char* type_label, const char* failure_line);

}  // namespace kestrella_driver::ipc::notifications

namespace kestrella_driver::ipc::audio_format {

// Validates and applies a format the daemon chose and answers with a
// confirmation or a rejection.
void handle_audio_format_sync(const kestrella_driver_protocol::AudioFormat& format,
                              const transport::WriteStream& write_stream);
// Stores the format and announces what changed; false when nothing did.
bool apply_audio_format(const kestrella_driver_protocol::AudioFormat& format);
void send_confirmation(const transport::WriteStream& write_stream,
                       const kestrella_driver_protocol::AudioFormat& format);
void send_rejection(const transport::WriteStream& write_stream, const std::string& reason,
                    const kestrella_driver_protocol::AudioFormat& format);

}  // namespace kestrella_driver::ipc::audio_format
