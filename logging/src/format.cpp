/*
 * Builds the text of a log line: a local time stamp, a level label, the target and the message
 * with its control characters escaped. The offset from UTC is read once, in local_time_formatter,
 * and kept in the formatter it returns. Formatting therefore does no time zone lookup, and a
 * formatter goes on using its offset after a daylight-saving change.
 */
#include <time.h>

#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "internal.hpp"
#include "kestrella_logging/untrusted.hpp"

namespace kestrella_logging {

std::string_view filter_text(LoggingLevel level) noexcept {
  switch (level) {
    case LoggingLevel::Error:
      return "error";
    case LoggingLevel::Warn:
      return "warn";
    case LoggingLevel::Info:
      return "info";
    case LoggingLevel::Debug:
      return "debug";
    case LoggingLevel::Trace:
      return "trace";
  }
  return "info";
}

void LocalTimeFormatter::format(std::string& out, std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  // Adding the offset first lets the UTC calendar types below yield local date and time fields.
  const auto local = floor<microseconds>(t) + offset_;
  // floor, not truncation, keeps the time of day non-negative for times before 1970.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss tod{local - day};
  const auto offset_minutes = duration_cast<minutes>(offset_).count();
  const char sign = offset_minutes < 0 ? '-' : '+';
  // The sign is printed apart, so the division works on the magnitude: an offset of -12600 s is
  // -210 minutes and prints as "-03:30".
  const auto abs_minutes = std::abs(offset_minutes);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 tod.hours().count(), tod.minutes().count(), tod.seconds().count(), tod.subseconds().count(), sign,
                 abs_minutes / 60, abs_minutes % 60);
}

std::string LocalTimeFormatter::format(std::chrono::system_clock::time_point t) const {
  std::string out;
  format(out, t);
  return out;
}

LocalTimeFormatter local_time_formatter() {
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm local {};
  // Without a usable local time the stamps are in UTC and say so with "+00:00".
  if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &local) == nullptr) {
    return LocalTimeFormatter(std::chrono::seconds(0));
  }
  return LocalTimeFormatter(std::chrono::seconds(local.tm_gmtoff));
}

namespace detail {

void format_line(std::string& out, const LocalTimeFormatter& formatter, TimePoint when, spdlog::level::level_enum level,
                 std::string_view target, std::string_view message) {
  std::string_view label;
  switch (level) {
    case spdlog::level::trace:
      label = "TRACE";
      break;
    case spdlog::level::debug:
      label = "DEBUG";
      break;
    case spdlog::level::info:
      // The leading space pads the label to five characters, so targets line up.
      label = " INFO";
      break;
    case spdlog::level::warn:
      label = " WARN";
      break;
    // Critical takes this branch too and is labelled as an error.
    default:
      label = "ERROR";
      break;
  }
  out.reserve(out.size() + 40 + target.size() + message.size());
  formatter.format(out, when);
  out += ' ';
  out += label;
  out += ' ';
  out += target;
  out += ": ";
  // One event, one line: a line break inside the message (text a client
  // sent, say) must not forge a line of its own.
  escape_controls(out, message);
  out += '\n';
}

}  // namespace detail
}  // namespace kestrella_logging
