#pragma once
// The daemon's asynchronous primitives on standalone asio coroutines.
//
// Rules that hold for the whole library:
// - Every wait is an asio::awaitable; no std::mutex of ours is ever held
//   across a co_await. Internal locks guard a few steps and are released
//   before any coroutine is resumed; resumption is always posted to the
//   waiting coroutine's own executor.
// - Every receiving or acquiring operation is cancellation-safe: when it is
//   cancelled (the losing branch of select(), an expired timeout()) it either
//   took nothing — the value, permit, lock or notification stays for the
//   next call — or, if the hand-over happened in the same instant, it
//   completes with what it was given and select() reports it. No value is
//   lost to a race. A bounded send() cancelled while waiting for room sends
//   nothing and destroys its value.
// - Senders never wait except BoundedSender::send(); UnboundedSender::send,
//   BroadcastChannel::Sender::send, Notify and the release of every guard or
//   permit may be called from any thread, including non-asio threads.
//
// Compiler caveat (g++ 12.2, Debian 12): in a statement that contains
// co_await, a temporary made by braced aggregate initialisation — including
// every lambda with captures — is destroyed twice, which corrupts the
// shared_ptr counts inside it and crashes later. Bind such values to a local
// first:
//     auto job = [path] { return read_file(path); };      // not inside co_await
//     auto text = co_await spawn_blocking(std::move(job));
// Values made by a constructor (std::string("x"), std::shared_ptr copies,
// std::expected, awaitables) and captureless lambdas are not affected.

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_async/continuation.hpp"
#include "kestrella_async/mutex.hpp"
#include "kestrella_async/notify.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/semaphore.hpp"
#include "kestrella_async/time.hpp"
