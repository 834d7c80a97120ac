// The backend that talks to an audio host over its socket.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "listeners.hpp"
#include "platform_ipc/json_line.hpp"
#include "platform_ipc/wire.hpp"

namespace platform::coreaudio {

namespace {

using ipc::Json;

// How long a call waits for the host's reply before it fails with
// kAudioHardwareNotRunningError, as the system's calls into a hung audio
// server do after 30 s. PLATFORM_AUDIO_CALL_TIMEOUT_MS shortens it for tests
// that stop the host for longer than that.
std::chrono::milliseconds call_timeout() {
  // The lambda runs once, on the first call from whichever thread gets there first, and its result
  // is kept. Changing the variable after that first call has no effect on this process.
  static const std::chrono::milliseconds timeout = [] {
    constexpr std::chrono::milliseconds system_limit{30000};
    const char* text = std::getenv("PLATFORM_AUDIO_CALL_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return system_limit;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    // The whole text must be a positive number. "250" gives 250 ms, while "250ms" leaves end on
    // the "m", and "0" and "-5" fail the second test. Each of those falls back to the 30000 ms
    // limit instead of making calls fail at once.
    if (*end != '\0' || ms <= 0) return system_limit;
    return std::chrono::milliseconds(ms);
  }();
  return timeout;
}

// Two mutexes split the state: mutex_ guards the connection and the listening flag, watch_mutex_
// guards the watcher's flags and thread. Where both are held, as in listen(), mutex_ is taken
// first. Code that holds watch_mutex_ must release it before anything that takes mutex_, or the
// two orders can deadlock.
class RemoteBackend final : public Backend {
 public:
  explicit RemoteBackend(std::string path) : path_(std::move(path)) {}

  // At exit: stop watching, close the connection (its reader thread ends
  // and is joined).
  void close() {
    std::thread watcher;
    {
      std::lock_guard lock(watch_mutex_);
      closed_ = true;
      watch_changed_.notify_all();
      // The thread is moved out under the lock but joined after it is released. watch() needs
      // watch_mutex_ to wake up and see closed_, so joining with the lock held would hang.
      watcher.swap(watcher_);
    }
    if (watcher.joinable()) {
      // A thread cannot join itself: std::thread::join would throw. If the exit runs on the
      // watcher thread, it is detached instead.
      if (watcher.get_id() == std::this_thread::get_id()) {
        watcher.detach();
      } else {
        watcher.join();
      }
    }
    // Declared before the lock so that it is destroyed after it. If this is the last reference,
    // the client goes away with mutex_ already free.
    std::shared_ptr<ipc::Client> client;
    std::lock_guard lock(mutex_);
    client.swap(client_);
  }

  bool has_property(AudioObjectID id, const hal::Address& a, bool hw) override {
    auto reply = call({{"op", "has"}, {"object", id}, {"address", ipc::address_to_json(a)}, {"hw", hw}});
    // A call that fails also reads as false, so the caller cannot tell an unreachable host from a
    // property the object lacks.
    return reply && reply->value("result", false);
  }

  OSStatus is_settable(AudioObjectID id, const hal::Address& a, bool* settable, bool hw) override {
    auto reply = call({{"op", "settable"}, {"object", id}, {"address", ipc::address_to_json(a)}, {"hw", hw}});
    if (!reply) return reply.error();
    // A reply without a status counts as an error, not as success, because the default is a
    // failure code. The methods below follow the same pattern.
    const OSStatus status = reply->value("status", kAudioHardwareUnspecifiedError);
    // The output is written only on success and only if the caller passed a pointer; after an
    // error it keeps its old value.
    if (status == kAudioHardwareNoError && settable) *settable = reply->value("settable", false);
    return status;
  }

  OSStatus get_size(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, UInt32* size, bool hw) override {
    auto reply = call({{"op", "size"},
                       {"object", id},
                       {"address", ipc::address_to_json(a)},
                       {"qualifier", ipc::qualifier_to_json(q)},
                       {"hw", hw}});
    if (!reply) return reply.error();
    const OSStatus status = reply->value("status", kAudioHardwareUnspecifiedError);
    if (status == kAudioHardwareNoError && size) *size = reply->value("size", 0u);
    return status;
  }

  OSStatus get(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, UInt32 capacity,
               hal::PropertyData* out, bool hw) override {
    auto reply = call({{"op", "get"},
                       {"object", id},
                       {"address", ipc::address_to_json(a)},
                       {"qualifier", ipc::qualifier_to_json(q)},
                       {"capacity", capacity},
                       {"hw", hw}});
    if (!reply) return reply.error();
    const OSStatus status = reply->value("status", kAudioHardwareUnspecifiedError);
    if (status != kAudioHardwareNoError) return status;
    auto data = ipc::data_from_json(reply->value("value", Json::object()));
    // The host reported success but the value could not be decoded. The caller gets an error and
    // its output stays untouched.
    if (!data) return kAudioHardwareUnspecifiedError;
    if (out) *out = std::move(*data);
    return kAudioHardwareNoError;
  }

  OSStatus set(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, std::span<const std::uint8_t> data,
               bool hw) override {
    // The raw bytes travel as base64, since JSON text cannot hold arbitrary binary data.
    auto reply = call({{"op", "set"},
                       {"object", id},
                       {"address", ipc::address_to_json(a)},
                       {"qualifier", ipc::qualifier_to_json(q)},
                       {"data", ipc::base64_encode(data.data(), data.size())},
                       {"hw", hw}});
    if (!reply) return reply.error();
    return reply->value("status", kAudioHardwareUnspecifiedError);
  }

  OSStatus listen(AudioObjectID id, const hal::Address& a) override {
    auto reply = call({{"op", "listen"}, {"object", id}, {"address", ipc::address_to_json(a)}});
    if (!reply) return reply.error();
    const OSStatus status = reply->value("status", kAudioHardwareUnspecifiedError);
    if (status == kAudioHardwareNoError) {
      // The lock is taken after call() has returned, because call() locks mutex_ itself through
      // connection() and std::mutex is not recursive.
      std::lock_guard lock(mutex_);
      listening_ = true;
      std::lock_guard watch_lock(watch_mutex_);
      // One watcher serves all listeners, so a second listen() finds it joinable and starts none.
      // After close() has moved the thread out, joinable() is false again, and the closed_ test is
      // what prevents a new one.
      if (!watcher_.joinable() && !closed_) watcher_ = std::thread([this] { watch(); });
    }
    return status;
  }

  std::expected<std::uint64_t, OSStatus> open_stream(const std::string& ring_name,
                                                     const std::string& device_uid) override {
    auto reply = call({{"op", "open_stream"}, {"ring", ring_name}, {"device_uid", device_uid}});
    if (!reply) return std::unexpected(reply.error());
    const OSStatus status = reply->value("status", kAudioHardwareUnspecifiedError);
    if (status != kAudioHardwareNoError) return std::unexpected(status);
    return reply->value("handle", std::uint64_t(0));
  }

  void close_stream(std::uint64_t handle) override { (void)call({{"op", "close_stream"}, {"handle", handle}}); }

  std::expected<io_connect_t, IOReturn> power_register() override {
    auto reply = call({{"op", "power_register"}});
    // A missing status becomes -1, so a malformed reply is refused and does not pass as a
    // registration.
    if (!reply || reply->value("status", -1) != 0) return std::unexpected(kIOReturnError);
    return reply->value("registration", io_connect_t(0));
  }

  IOReturn power_unregister(io_connect_t registration) override {
    auto reply = call({{"op", "power_unregister"}, {"registration", registration}});
    if (!reply) return kIOReturnError;
    return reply->value("status", kIOReturnError);
  }

  IOReturn power_reply(io_connect_t registration, intptr_t notification, bool allow) override {
    auto reply =
        call({{"op", "power_reply"}, {"registration", registration}, {"notification", notification}, {"allow", allow}});
    if (!reply) return kIOReturnError;
    return reply->value("status", kIOReturnError);
  }

 private:
  // One connection, opened on first use and again after a loss (the host's
  // listener subscription is renewed; power registrations and streams of
  // the lost connection are gone with it).
  std::expected<std::shared_ptr<ipc::Client>, OSStatus> connection() {
    // The lock is held through the connect, the greeting and the renewed subscription. Concurrent
    // callers therefore wait and then share one connection, and no ordinary call can go out on it
    // before this setup is done. With a host that does not answer, that wait can last for the
    // request timeouts as well.
    std::lock_guard lock(mutex_);
    if (!client_ || !client_->connected()) {
      auto fresh = ipc::Client::connect(
          path_, [](const Json& push) { on_push(push); }, [this] { lost(); });
      if (!fresh) return std::unexpected(kAudioHardwareNotRunningError);
      // Read before client_ is replaced. A failed reconnect returns earlier and leaves the old
      // client in place, so a later successful attempt still counts as a reconnect and not as a
      // first connection.
      const bool was_connected = client_ != nullptr;
      // A request still running on the lost connection keeps it alive.
      client_ = std::shared_ptr<ipc::Client>(std::move(*fresh));
      (void)client_->request({{"op", "hello"}, {"pid", getpid()}}, call_timeout());
      // Only the fact that something is listened to is remembered, not the addresses. One wildcard
      // subscription on the system object therefore stands in for all earlier listen requests.
      if (listening_) {
        (void)client_->request(
            {{"op", "listen"},
             {"object", kAudioObjectSystemObject},
             {"address", ipc::address_to_json({kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                               kAudioObjectPropertyElementWildcard})}},
            call_timeout());
        // The server may have restarted meanwhile, with other devices and
        // another default: what was missed is announced as changed, so
        // every listener of this process reads it afresh.
        if (was_connected) announce_server_changed();
      }
    }
    return client_;
  }

  std::expected<Json, OSStatus> call(Json request) {
    // This is a shared reference, so the request below runs without mutex_ and several threads can
    // wait for replies at the same time. If another thread replaces client_ meanwhile, this one
    // stays alive until the request ends. A failed request is not repeated here, as the host may
    // already have carried it out.
    auto client = connection();
    if (!client) return std::unexpected(client.error());
    auto reply = (*client)->request(std::move(request), call_timeout());
    if (!reply) return std::unexpected(kAudioHardwareNotRunningError);
    return std::move(*reply);
  }

  static void announce_server_changed() {
    auto global = [](AudioObjectPropertySelector selector) {
      return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    };
    Listeners::instance().post(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices),
                                                          global(kAudioHardwarePropertyDefaultOutputDevice),
                                                          global(kAudioHardwarePropertyDefaultSystemOutputDevice)});
  }

  // The connection ended (on its reader thread; never takes mutex_, which
  // may be held while that thread is joined).
  void lost() {
    std::lock_guard lock(watch_mutex_);
    // The flag is needed besides the notification: if the watcher is busy reconnecting and not
    // waiting, the notification alone would be missed, but the flag is still set when it waits
    // again.
    lost_ = true;
    watch_changed_.notify_all();
  }

  // While this process has listeners, a lost connection is opened again as
  // soon as the host answers, not only at the next call: the listeners
  // follow a restarted server without anyone asking it something first.
  void watch() {
    std::unique_lock lock(watch_mutex_);
    for (;;) {
      watch_changed_.wait(lock, [&] { return closed_ || lost_; });
      if (closed_) return;
      // Cleared before the attempt, not after it. If the new connection breaks right away, lost()
      // sets the flag again and the next round handles it.
      lost_ = false;
      auto pause = std::chrono::milliseconds(20);
      while (!closed_) {
        // connection() takes mutex_, and listen() takes watch_mutex_ while holding mutex_. Keeping
        // this lock during the attempt would reverse that order, and would also block lost() and
        // close().
        lock.unlock();
        const bool connected = connection().has_value();
        lock.lock();
        if (connected) break;
        // The pause doubles after each failure: 20, 40, 80, 160, 320, then 500 ms from there on.
        // close() ends the wait early through the predicate.
        watch_changed_.wait_for(lock, pause, [&] { return closed_; });
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
      }
    }
  }

  static void on_push(const Json& push) {
    const std::string event = push.value("event", "");
    if (event == "properties") {
      std::vector<AudioObjectPropertyAddress> addresses;
      for (const auto& a : push.value("addresses", Json::array())) {
        // An address that cannot be decoded is skipped, and the remaining ones are still posted.
        if (auto address = ipc::address_from_json(a)) addresses.push_back(*address);
      }
      Listeners::instance().post(push.value("object", 0u), addresses);
    } else if (event == "power") {
      deliver_power_message(push.value("registration", io_connect_t(0)), push.value("type", natural_t(0)),
                            push.value("argument", intptr_t(0)));
    }
  }

  std::string path_;
  // Guards client_ and listening_.
  std::mutex mutex_;
  std::shared_ptr<ipc::Client> client_;
  // Set by the first successful listen() and not cleared again, so later reconnects keep renewing
  // the subscription.
  bool listening_ = false;
  // The watcher that reconnects after a loss.
  std::mutex watch_mutex_;
  std::condition_variable watch_changed_;
  bool lost_ = false;
  bool closed_ = false;
  std::thread watcher_;
};

}  // namespace

namespace {
std::mutex& backends_mutex() {
  // Allocated and deliberately not freed, like the map below. The exit handler and threads still
  // running at exit can then use both, whatever the order in which static objects are destroyed.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, std::shared_ptr<RemoteBackend>>& backends() {
  static auto* map = new std::map<std::string, std::shared_ptr<RemoteBackend>>;
  return *map;
}
void close_all() {
  std::lock_guard lock(backends_mutex());
  for (auto& [path, backend] : backends()) backend->close();
}
}  // namespace

std::shared_ptr<Backend> remote_backend(const std::string& socket_path) {
  std::lock_guard lock(backends_mutex());
  // Entries are not removed from the map, so it is empty only before the first backend is added,
  // and the handler is registered once.
  if (backends().empty()) std::atexit(close_all);
  // For a new path, operator[] inserts a null pointer that the next line fills. Callers with the
  // same path share one backend, and so one connection.
  auto& backend = backends()[socket_path];
  if (!backend) backend = std::make_shared<RemoteBackend>(socket_path);
  return backend;
}

}  // namespace platform::coreaudio
