#pragma once
// The daemon's dynamic error: a message and the chain of causes below it,
// printed by the process entry as "Error: <report>".

#include <string>
#include <utility>
#include <vector>

namespace kestrella_daemon {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  static Error msg(std::string text) { return Error{std::move(text), {}}; }
  Error context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }

  // The message; with causes, an empty line, "Caused by:" and the causes,
  // indented (and numbered from 0 when there are several).
  std::string report() const;
};

}  // namespace kestrella_daemon
