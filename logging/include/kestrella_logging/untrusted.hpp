#pragma once
// Text that came from outside the process (a client's device name, stream
// id or UID) as it may appear in a log line: control characters and
// backslashes escaped, so it can never start a line of its own, and cut to
// 256 bytes, so a client cannot fill the disk through the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrella_logging {

inline constexpr std::size_t UNTRUSTED_TEXT_LIMIT = 256;

// Escapes every byte below 0x20, DEL and the backslash (\n, \r, \t, \\,
// else \xNN); at most UNTRUSTED_TEXT_LIMIT bytes of the input are kept,
// followed by "…(N bytes)" with the whole length when it was cut.
std::string untrusted(std::string_view text);

// Escapes line breaks and other control characters in place (no cut); every
// line written to a log goes through this.
void escape_controls(std::string& out, std::string_view text);

}  // namespace kestrella_logging
