// The in-process machine: the model lives in this process and listeners,
// streams and power events never leave it.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "backend.hpp"
#include "listeners.hpp"
#include "platform_coreaudio/testing.hpp"
#include "platform_hal/stream_source.hpp"

namespace platform::coreaudio {

// Serves the Backend calls from one model, built on first use. mutex_ guards the model pointer and
// the open streams, power_mutex_ the registrations and the sleep round in progress; no method
// holds both at once. Property calls, stream detaching and message delivery run with neither held.
class InProcessBackend final : public Backend {
 public:
  // Callers get their own reference, so a model replaced by reset() in the middle of a call lives
  // until that call ends.
  std::shared_ptr<hal::AudioSystemModel> model() {
    std::lock_guard lock(mutex_);
    if (!model_) model_ = make_model(hal::default_system_config());
    return model_;
  }

  // Swaps in the new model and takes the old streams out under the lock, then tears the old state
  // down without it. Stream handles and registration ids go on counting, so an old one does not
  // come to name something new.
  void reset(hal::SystemConfig config) {
    std::shared_ptr<hal::AudioSystemModel> old;
    std::map<std::uint64_t, Stream> streams;
    {
      std::lock_guard lock(mutex_);
      old = std::move(model_);
      model_ = make_model(std::move(config));
      streams.swap(streams_);
    }
    for (auto& [handle, stream] : streams) {
      if (auto io = stream.io.lock()) io->detach(stream.source.get());
    }
    {
      std::lock_guard lock(power_mutex_);
      registrations_.clear();
      waiting_.clear();
    }
    Listeners::instance().clear();
    // Released last, after the streams are detached and the listeners cleared. If another caller
    // still holds the model, it lives until that reference goes.
    old.reset();
  }

  bool has_property(AudioObjectID id, const hal::Address& a, bool hw) override {
    return model()->has_property(id, a, hw);
  }
  OSStatus is_settable(AudioObjectID id, const hal::Address& a, bool* settable, bool hw) override {
    return model()->is_settable(id, a, settable, hw);
  }
  OSStatus get_size(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, UInt32* size, bool hw) override {
    return model()->get_size(id, a, q, size, hw);
  }
  OSStatus get(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, UInt32 capacity,
               hal::PropertyData* out, bool hw) override {
    return model()->get(id, a, q, capacity, out, hw);
  }
  OSStatus set(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, std::span<const std::uint8_t> data,
               bool hw) override {
    return model()->set(id, a, q, data, hw);
  }
  // The notifier set in make_model already posts the model's changes to Listeners, so only the
  // check is left to do.
  OSStatus listen(AudioObjectID id, const hal::Address& a) override { return model()->check_listener(id, a); }

  // Nothing is stored until the device has accepted the source, so the early returns have no entry
  // to undo. The error tells the step that failed: unknown device, device not alive, ring not
  // attachable, or source refused by the device.
  std::expected<std::uint64_t, OSStatus> open_stream(const std::string& ring_name,
                                                     const std::string& device_uid) override {
    auto m = model();
    auto summary = m->device(device_uid);
    if (!summary) return std::unexpected(kAudioHardwareBadDeviceError);
    if (!summary->alive) return std::unexpected(kAudioHardwareNotReadyError);
    auto io = m->device_io(device_uid);
    if (!io) return std::unexpected(kAudioHardwareBadDeviceError);
    auto source = hal::StreamSource::attach(ring_name);
    if (!source) return std::unexpected(kAudioHardwareIllegalOperationError);
    if (!io->attach(*source)) return std::unexpected(kAudioHardwareNotRunningError);
    std::lock_guard lock(mutex_);
    const std::uint64_t handle = next_stream_++;
    streams_[handle] = Stream{io, *source};
    return handle;
  }

  void close_stream(std::uint64_t handle) override {
    Stream stream;
    {
      // Taking the entry out under the lock means that of two calls with the same handle only one
      // detaches. An unknown handle is ignored.
      std::lock_guard lock(mutex_);
      auto it = streams_.find(handle);
      if (it == streams_.end()) return;
      stream = std::move(it->second);
      streams_.erase(it);
    }
    if (auto io = stream.io.lock()) io->detach(stream.source.get());
  }

  std::expected<io_connect_t, IOReturn> power_register() override {
    std::lock_guard lock(power_mutex_);
    const io_connect_t id = next_registration_++;
    registrations_.insert(id);
    return id;
  }

  IOReturn power_unregister(io_connect_t registration) override {
    std::lock_guard lock(power_mutex_);
    if (registrations_.erase(registration) == 0) return kIOReturnNotFound;
    // A sleep round must not wait for a client that has gone, so its pending answer is dropped and
    // the round is woken to check again.
    waiting_.erase(registration);
    power_changed_.notify_all();
    return kIOReturnSuccess;
  }

  IOReturn power_reply(io_connect_t registration, intptr_t notification, bool allow) override {
    std::lock_guard lock(power_mutex_);
    if (registrations_.count(registration) == 0) return kIOReturnNotFound;
    if (notification != current_notification_) return kIOReturnSuccess;  // a late answer
    // Only the first answer of a registration counts in a round. A second finds nothing to erase,
    // so it is neither listed twice nor able to add a veto.
    if (waiting_.erase(registration) != 0) {
      answered_.push_back(registration);
      if (!allow) vetoed_ = true;
      power_changed_.notify_all();
    }
    return kIOReturnSuccess;
  }

  // With ask_first, one veto ends the attempt: clients are told that sleep is off and the model
  // stays awake. Silence is no veto, so after a timeout the will-sleep round follows. A refusal in
  // that second round shows in the report but does not stop the sleep.
  testing::SleepReport sleep(std::chrono::milliseconds timeout, bool ask_first) {
    testing::SleepReport report;
    if (ask_first) {
      auto asked = round(kIOMessageCanSystemSleep, timeout);
      if (asked.vetoed) {
        round(kIOMessageSystemWillNotSleep, std::chrono::milliseconds(0));
        asked.vetoed = true;
        return asked;
      }
    }
    report = round(kIOMessageSystemWillSleep, timeout);
    // Set only after the answers or the timeout, so clients prepare for sleep while the model is
    // still awake.
    model()->set_sleeping(true);
    return report;
  }

  void wake() {
    // The model wakes before the messages go out, so a client that reacts to them finds it awake.
    model()->set_sleeping(false);
    round(kIOMessageSystemWillPowerOn, std::chrono::milliseconds(0));
    round(kIOMessageSystemHasPoweredOn, std::chrono::milliseconds(0));
  }

  std::size_t registrations() {
    std::lock_guard lock(power_mutex_);
    return registrations_.size();
  }

 private:
  struct Stream {
    // Weak, so an open stream does not keep a device's I/O alive. When lock() yields null there is
    // nothing left to detach from.
    std::weak_ptr<hal::DeviceIo> io;
    std::shared_ptr<hal::StreamSource> source;
  };

  static std::shared_ptr<hal::AudioSystemModel> make_model(hal::SystemConfig config) {
    auto model = std::make_shared<hal::AudioSystemModel>(std::move(config));
    // Only queues the change; listeners run later on the notification thread, not inside the model
    // call that caused it.
    model->set_notifier([](AudioObjectID id, const std::vector<hal::Address>& addresses) {
      Listeners::instance().post(id, addresses);
    });
    return model;
  }

  // Sends one message to every registration; messages that need an answer
  // (can-sleep, will-sleep) wait for it up to `timeout`.
  testing::SleepReport round(natural_t type, std::chrono::milliseconds timeout) {
    const bool needs_answer = type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep;
    std::vector<io_connect_t> targets;
    intptr_t notification = 0;
    {
      // The waiting set and the notification number are in place before any message leaves, so an
      // answer that arrives during delivery is counted.
      std::lock_guard lock(power_mutex_);
      targets.assign(registrations_.begin(), registrations_.end());
      if (needs_answer) {
        notification = ++notification_counter_;
        current_notification_ = notification;
        waiting_ = registrations_;
        answered_.clear();
        vetoed_ = false;
      }
    }
    // Sent without power_mutex_, which a client answering from another thread needs in
    // power_reply.
    for (io_connect_t target : targets) deliver_power_message(target, type, notification);
    testing::SleepReport report;
    if (!needs_answer) return report;
    std::unique_lock lock(power_mutex_);
    // Ends at once when nobody is registered, and otherwise waits for all answers even after a
    // veto. If 0x1000 and 0x1001 answer and 0x1002 stays silent, the first two are acknowledged
    // and 0x1002 is timed out.
    power_changed_.wait_for(lock, timeout, [&] { return waiting_.empty(); });
    report.acknowledged = answered_;
    report.timed_out.assign(waiting_.begin(), waiting_.end());
    report.vetoed = vetoed_;
    waiting_.clear();
    // Numbers start at 1, so 0 marks that no round is open and an answer to this one now counts as
    // late.
    current_notification_ = 0;
    return report;
  }

  std::mutex mutex_;
  std::shared_ptr<hal::AudioSystemModel> model_;
  std::map<std::uint64_t, Stream> streams_;
  std::uint64_t next_stream_ = 1;

  std::mutex power_mutex_;
  std::condition_variable power_changed_;
  std::set<io_connect_t> registrations_;
  std::set<io_connect_t> waiting_;
  // Kept in order of arrival, while the timed-out list comes out in id order.
  std::vector<io_connect_t> answered_;
  bool vetoed_ = false;
  io_connect_t next_registration_ = 0x1000;
  intptr_t notification_counter_ = 0;
  intptr_t current_notification_ = 0;
};

namespace {
std::shared_ptr<InProcessBackend> the_in_process() {
  // The holder is never deleted, so the backend stays usable while the process exits.
  static auto* backend = new std::shared_ptr<InProcessBackend>(std::make_shared<InProcessBackend>());
  return *backend;
}
}  // namespace

std::shared_ptr<Backend> in_process_backend() { return the_in_process(); }

}  // namespace platform::coreaudio

namespace platform::testing {

void InProcessAudioSystem::reset(hal::SystemConfig config) { coreaudio::the_in_process()->reset(std::move(config)); }
// The reference lasts only as long as the model does: a reset() may end it. shared_model() gives a
// caller its own hold.
hal::AudioSystemModel& InProcessAudioSystem::model() { return *coreaudio::the_in_process()->model(); }
std::shared_ptr<hal::AudioSystemModel> InProcessAudioSystem::shared_model() {
  return coreaudio::the_in_process()->model();
}
SleepReport InProcessAudioSystem::sleep(std::chrono::milliseconds ack_timeout, bool ask_first) {
  return coreaudio::the_in_process()->sleep(ack_timeout, ask_first);
}
void InProcessAudioSystem::wake() { coreaudio::the_in_process()->wake(); }
std::size_t InProcessAudioSystem::power_registrations() { return coreaudio::the_in_process()->registrations(); }
void InProcessAudioSystem::flush_notifications() { coreaudio::Listeners::instance().flush(); }
std::size_t InProcessAudioSystem::listener_count() { return coreaudio::Listeners::instance().count(); }

}  // namespace platform::testing
