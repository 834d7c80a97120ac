#pragma once
// The stop message every long-running task listens for.

#include <variant>

#include "kestrella_async/broadcast.hpp"

namespace kestrella_daemon {

// Unit message of the shutdown broadcast (capacity 1).
using ShutdownSignal = std::monostate;
using ShutdownSender = kestrella_async::BroadcastChannel<ShutdownSignal>::Sender;
using ShutdownReceiver = kestrella_async::BroadcastChannel<ShutdownSignal>::Receiver;

}  // namespace kestrella_daemon
