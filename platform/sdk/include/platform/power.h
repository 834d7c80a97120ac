#pragma once
// System power notifications: a registered process hears that the machine
// may sleep / will sleep / has powered on, and must acknowledge "will sleep"
// (IOAllowPowerChange) before the system proceeds.

#include <cstdint>

#include "platform/core_foundation.h"

extern "C" {

using IOReturn = int;
using io_object_t = UInt32;
using io_service_t = io_object_t;
using io_connect_t = UInt32;
using natural_t = UInt32;
using IONotificationPortRef = struct IONotificationPort*;
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, natural_t messageType,
                                           void* messageArgument);

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = int(0xE00002BC);
constexpr IOReturn kIOReturnNotFound = int(0xE00002F0);
constexpr io_connect_t IO_OBJECT_NULL = 0;

constexpr natural_t kIOMessageCanSystemSleep = 0xE0000270;
constexpr natural_t kIOMessageSystemWillSleep = 0xE0000280;
constexpr natural_t kIOMessageSystemWillNotSleep = 0xE0000290;
constexpr natural_t kIOMessageSystemHasPoweredOn = 0xE0000300;
constexpr natural_t kIOMessageSystemWillPowerOn = 0xE0000320;

// Returns IO_OBJECT_NULL on failure. Messages are delivered through the
// notification port's run-loop source, on the thread that runs that loop.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
IOReturn IOCancelPowerChange(io_connect_t kernelPort, intptr_t notificationID);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOServiceClose(io_connect_t connect);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
void IONotificationPortDestroy(IONotificationPortRef notify);

}  // extern "C"
