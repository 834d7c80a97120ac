#pragma once
// The error of a request made through one of the state's services after the
// application state has gone away.

#include "kestrella_ui/client/daemon_error.hpp"

namespace kestrella_ui {

class KestrellaError : public ClientError {
 public:
  enum class Kind { notConnected };

  static KestrellaError notConnected() { return KestrellaError(Kind::notConnected, "Not connected"); }

  Kind kind() const noexcept { return kind_; }

 private:
  KestrellaError(Kind kind, std::string description) : ClientError(std::move(description)), kind_(kind) {}
  Kind kind_;
};

}  // namespace kestrella_ui
