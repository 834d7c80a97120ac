/*
 * Ties the three diagnostic records to the shared record reader and writer of the json layer, so
 * no field is named here. Decoding goes from a parsed value to a record or an error. Encoding
 * builds a value first and turns it into text second, which keeps to_value() and to_json() in
 * agreement.
 */
#include "kestrella_core/diagnostics.hpp"

namespace kestrella_core::diagnostics {

json::Result<DiagnosticCounters> DiagnosticCounters::from_value(const json::Value& value) {
  return json::read_record<DiagnosticCounters>(value);
}

json::Value DiagnosticCounters::to_value() const { return json::write_record(*this); }

std::string DiagnosticCounters::to_json() const { return json::write(to_value()); }

std::string DiagnosticCounters::debug_name() const { return json::debug_record(*this, json_name); }

json::Result<DriverExtendedDiagnostics> DriverExtendedDiagnostics::from_value(const json::Value& value) {
  return json::read_record<DriverExtendedDiagnostics>(value);
}

json::Value DriverExtendedDiagnostics::to_value() const { return json::write_record(*this); }

std::string DriverExtendedDiagnostics::to_json() const { return json::write(to_value()); }

std::string DriverExtendedDiagnostics::debug_name() const { return json::debug_record(*this, json_name); }

json::Result<DiagnosticDump> DiagnosticDump::from_value(const json::Value& value) {
  return json::read_record<DiagnosticDump>(value);
}

// Takes the unparsed text, so syntax errors and decoding errors come back through the same result.
json::Result<DiagnosticDump> DiagnosticDump::from_json(std::string_view text) {
  return json::read_record_text<DiagnosticDump>(text);
}

json::Value DiagnosticDump::to_value() const { return json::write_record(*this); }

std::string DiagnosticDump::to_json() const { return json::write(to_value()); }

}  // namespace kestrella_core::diagnostics
