/*
 * Renders an error as text: the message alone, or with a "Caused by:" block that numbers the
 * causes, from 0, when there are several.
 */
#include "kestrella_daemon/error.hpp"

#include <fmt/format.h>

namespace kestrella_daemon {

std::string Error::report() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += fmt::format("\n    {}", causes.front());
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]);
  }
  return out;
}

}  // namespace kestrella_daemon
