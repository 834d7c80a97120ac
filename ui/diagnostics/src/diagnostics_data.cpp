/*
 * Turns the JSON text of a diagnostics report into typed records and derives the short texts and
 * line totals that go with them. decodeDiagnostics() parses the text and then decodes the root
 * record. Each record type listed through the macro gets a from_value() that insists on a JSON
 * object. A failure in either step travels back as the error side of the result.
 */
#include "kestrella_ui/diagnostics/diagnostics_data.hpp"

namespace kestrella_ui {

namespace {

// The reader also accepts a record written as an array of its values in
// declaration order; a report never comes in that form, so it is refused.
template <class T>
json::Result<T> readObjectRecord(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(json::invalid_type(json::unexpected(value), "struct " + std::string(T::json_name)));
  return json::read_record<T>(value);
}

}  // namespace

#define KESTRELLA_OBJECT_RECORD(T) \
  json::Result<T> T::from_value(const json::Value& value) { return readObjectRecord<T>(value); }

KESTRELLA_OBJECT_RECORD(DeviceDiagnosticInfo)
KESTRELLA_OBJECT_RECORD(SystemDiagnostics)
KESTRELLA_OBJECT_RECORD(AppSettingsDiagnostics)
KESTRELLA_OBJECT_RECORD(RingBufferDiagnostics)
KESTRELLA_OBJECT_RECORD(DaemonDiagnostics)
KESTRELLA_OBJECT_RECORD(ClientDiagnosticInfo)
KESTRELLA_OBJECT_RECORD(DriverCounters)
KESTRELLA_OBJECT_RECORD(DriverRingBufferDiagnostics)
KESTRELLA_OBJECT_RECORD(DriverDiagnostics)
KESTRELLA_OBJECT_RECORD(LogDiagnostics)
KESTRELLA_OBJECT_RECORD(DiagnosticIssue)
KESTRELLA_OBJECT_RECORD(DiagnosticsData)

#undef KESTRELLA_OBJECT_RECORD

std::string formatUptime(std::uint64_t s) {
  // At most two units, the rest cut off rather than rounded: 3725 gives 3725 / 3600 = 1 and 125 /
  // 60 = 2, so "1h 2m". Hours do not roll over into days, so 90000 gives "25h 0m".
  if (s >= 3600) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
  if (s >= 60) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

std::string DaemonDiagnostics::formattedUptime() const { return formatUptime(uptimeSecs); }

// The entries point at this object's own line lists, so they hold only while it lives and stays in
// place.
std::vector<LogDiagnostics::Excerpt> LogDiagnostics::excerpts() const {
  return {
      {"Daemon", &daemonLog},         {"Driver (file)", &driverFileLog},        {"UI", &uiLog},
      {"coreaudiod", &coreaudiodLog}, {"audioclocksyncd", &audioclocksyncdLog}, {"Driver (system)", &driverSystemLog},
      {"launchd", &launchdLog},       {"Audio Subsystem", &audioSubsystemLog}};
}

bool LogDiagnostics::hasLogs() const { return totalLines() > 0; }

// Counts through excerpts(), so a log added there is counted here and in hasLogs() as well.
std::int64_t LogDiagnostics::totalLines() const {
  std::int64_t total = 0;
  for (const auto& excerpt : excerpts()) total += static_cast<std::int64_t>(excerpt.lines->size());
  return total;
}

std::string_view rawValue(IssueSeverity severity) {
  switch (severity) {
    case IssueSeverity::error:
      return "error";
    case IssueSeverity::warning:
      return "warning";
    case IssueSeverity::info:
      return "info";
  }
  // Reached by a value that matches no case above.
  return "info";
}

json::Result<DiagnosticsData> decodeDiagnostics(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::decode<DiagnosticsData>(*value);
}

}  // namespace kestrella_ui

namespace kestrella_core::json {

Result<kestrella_ui::IssueSeverity> Decoder<kestrella_ui::IssueSeverity>::read(const Value& value) {
  // The position in this list becomes the enum value, so the order must follow the enumerators:
  // "warning" is found at 1 and cast from 1. Matching is exact, so "Warning" is refused as an
  // unknown variant.
  static constexpr std::string_view words[] = {"error", "warning", "info"};
  if (!value.is_string()) return std::unexpected(invalid_type(unexpected(value), "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(words); ++i) {
    if (text == words[i]) return static_cast<kestrella_ui::IssueSeverity>(i);
  }
  return std::unexpected(unknown_variant(text, words));
}

}  // namespace kestrella_core::json
