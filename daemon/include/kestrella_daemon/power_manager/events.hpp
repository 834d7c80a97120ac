#pragma once
// The power events that the power monitor and the "inject_sleep" /
// "inject_wake" commands send to the power manager.

#include "kestrella_async/channel.hpp"

namespace kestrella_daemon::power_manager {

enum class PowerEvent { WillSleep, DidWake };
using PowerEventSender = kestrella_async::UnboundedChannel<PowerEvent>::Sender;
using PowerEventReceiver = kestrella_async::UnboundedChannel<PowerEvent>::Receiver;

}  // namespace kestrella_daemon::power_manager
