#pragma once
// Cutting a connection's bytes into lines and telling what each line is:
// a plug-in message, a client request, or neither. Needs no socket.

#include <string>
#include <string_view>
#include <variant>

#include "kestrella_core/line_framer.hpp"
#include "kestrella_daemon/network/request.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::client {

// Lines are cut by the framer every line reader shares.
using kestrella_core::LineError;
using kestrella_core::LineErrorKind;
using kestrella_core::LineFramer;
using kestrella_core::MAX_LINE_LENGTH;

// Removes Unicode white space from both ends.
std::string_view trim_line(std::string_view line);

// The outcome of classifying one trimmed, non-empty line.
struct DriverLine {
  kestrella_driver_protocol::DriverMessage message;
};
struct RequestLine {
  request::Request request;
};
struct InvalidLine {
  std::string reply_message;  // "invalid json: ..."
};
using Classified = std::variant<DriverLine, RequestLine, InvalidLine>;
Classified classify_line(std::string_view line);

}  // namespace kestrella_daemon::network::client
