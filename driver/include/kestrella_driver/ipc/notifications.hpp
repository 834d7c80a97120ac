#pragma once
// Carries out the daemon's pushes on the connection thread, one at a time:
// settings, master volume and mute, sleep and wake, the remembered output
// device, ring validation and re-attachment, format syncs and diagnostics
// requests, answering on the write stream where a reply is due.

#include <chrono>
#include <optional>
#include <string_view>

#include "kestrella_core/diagnostics.hpp"
#include "kestrella_core/response.hpp"
#include "kestrella_driver/ipc/cache.hpp"
#include "kestrella_driver/ipc/property_notifications.hpp"
#include "kestrella_driver/ipc/transport.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_driver::ipc::notifications {

// The whole-map query that follows a settings reset. The daemon sends a reset
// when this link missed pushes (its channel lagged) or after it changed every
// application's settings at once; either way the cache can no longer be
// trusted entry by entry. Emptying it alone would play every live
// application at unity gain, muted ones included, until its next change, so
// the plug-in asks for all settings again (as at registration) and keeps
// what it has until the answer replaces it. One per connection, used on the
// connection thread only.
class SettingsResync {
 public:
  using Clock = std::chrono::steady_clock;
  // An answer still missing after this long (the daemon answered the query
  // with an error, which cannot be told from another message's) no longer
  // holds a new query back.
  static constexpr std::chrono::seconds GIVE_UP_AFTER{5};

  enum class Request { Sent, AlreadyAsked, NotSent };
  // After a reset: sends "driver_query_all", unless one is outstanding. Its
  // answer is still to come on this ordered stream, so the daemon wrote it
  // after this reset and it covers what the reset stands for.
  Request request(const transport::WriteStream& write_stream, Clock::time_point now = Clock::now());

  // A line that is not a push, while listening: when a query is outstanding
  // and the line is its answer (an ok reply whose data is a settings map),
  // the cache takes it whole, clients of processes it no longer lists go back
  // to unity, and true is returned. Anything else is left alone.
  bool take_answer(std::string_view line, cache::SettingsCache& cache);

  [[nodiscard]] bool awaiting() const noexcept { return asked_at_.has_value(); }

 private:
  std::optional<Clock::time_point> asked_at_;
};

void handle_notification(const kestrella_driver_protocol::DriverNotification& notification, cache::SettingsCache& cache,
                         const transport::WriteStream& write_stream, SettingsResync& resync);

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
