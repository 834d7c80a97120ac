/*
 * Queues property changes and calls the matching listeners one event at a time on a single
 * detached thread. post() appends an event and wakes that thread, which picks the matching
 * registrations and calls them with the lock released. One mutex guards the entries, the queue and
 * the counters. remove(), clear() and flush() sleep on a second condition until a call has ended
 * or an event is done.
 */
#include "listeners.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::coreaudio {

struct Listeners::Impl {
  struct Entry {
    // Identifies the registration while the lock is released and entries may move. Equal
    // registrations may coexist under different ids, and each is called.
    std::uint64_t id;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };
  struct Event {
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
    std::uint64_t seq;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;     // events queued
  std::condition_variable settled;  // a call ended / events delivered
  std::vector<Entry> entries;
  std::deque<Event> events;
  std::uint64_t next_id = 1;
  // Sequence number of the newest event, raised by post(). With posted at 5 and delivered at 3, a
  // flush waits until event 5 is done.
  std::uint64_t posted = 0;
  std::uint64_t delivered = 0;
  std::uint64_t running_entry = 0;  // the registration being called, 0 none
  std::thread::id thread_id;
  std::thread thread;

  void run() {
    pthread_setname_np(pthread_self(), "audio-listeners");
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !events.empty(); });
      Event event = std::move(events.front());
      events.pop_front();
      // Snapshot the ids that match; each is re-checked before its call, so
      // a registration removed meanwhile is not called.
      std::vector<std::uint64_t> matching;
      for (const auto& e : entries) {
        if (e.object != event.object) continue;
        for (const auto& a : event.addresses) {
          if (hal::address_matches(e.address, a)) {
            matching.push_back(e.id);
            break;
          }
        }
      }
      for (std::uint64_t id : matching) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
        if (it == entries.end()) continue;
        // Copied because other threads, or the listener itself, may change entries during the
        // call.
        const Entry entry = *it;
        std::vector<AudioObjectPropertyAddress> addresses;
        for (const auto& a : event.addresses) {
          if (hal::address_matches(entry.address, a)) addresses.push_back(a);
        }
        // Set before the lock is released, so remove() either erases the entry before the check
        // above or sees the call running and waits for it.
        running_entry = id;
        lock.unlock();
        entry.proc(event.object, UInt32(addresses.size()), addresses.data(), entry.client_data);
        lock.lock();
        running_entry = 0;
        settled.notify_all();
      }
      // Advanced even when no listener matched, or flush() would wait for this event forever.
      delivered = event.seq;
      settled.notify_all();
    }
  }
};

Listeners& Listeners::instance() {
  static auto* listeners = new Listeners;  // never destroyed: listeners may fire until exit
  return *listeners;
}

Listeners::Listeners() : impl_(new Impl) {
  impl_->thread = std::thread([this] { impl_->run(); });
  std::lock_guard lock(impl_->mutex);
  // Read before detach(), after which the thread object no longer reports the id.
  impl_->thread_id = impl_->thread.get_id();
  impl_->thread.detach();
}

void Listeners::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    AudioObjectPropertyListenerProc proc, void* client_data) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.push_back({impl_->next_id++, object, address, proc, client_data});
}

bool Listeners::remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       AudioObjectPropertyListenerProc proc, void* client_data) {
  std::unique_lock lock(impl_->mutex);
  // Compares the address fields exactly, without the matching used for delivery. Of several equal
  // registrations the oldest goes first, one per call.
  auto it = std::find_if(impl_->entries.begin(), impl_->entries.end(), [&](const Impl::Entry& e) {
    return e.object == object && e.proc == proc && e.client_data == client_data &&
           e.address.mSelector == address.mSelector && e.address.mScope == address.mScope &&
           e.address.mElement == address.mElement;
  });
  if (it == impl_->entries.end()) return false;
  const std::uint64_t id = it->id;
  impl_->entries.erase(it);
  // A listener that removes itself would otherwise wait for its own call to end. Other threads may
  // free client_data once this returns true, if no equal registration remains.
  if (std::this_thread::get_id() != impl_->thread_id) {
    impl_->settled.wait(lock, [&] { return impl_->running_entry != id; });
  }
  return true;
}

void Listeners::post(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
  if (addresses.empty()) return;
  std::lock_guard lock(impl_->mutex);
  impl_->events.push_back({object, addresses, ++impl_->posted});
  impl_->wake.notify_one();
}

void Listeners::clear() {
  std::unique_lock lock(impl_->mutex);
  impl_->entries.clear();
  impl_->events.clear();
  impl_->delivered = impl_->posted;
  if (std::this_thread::get_id() != impl_->thread_id) {
    impl_->settled.wait(lock, [&] { return impl_->running_entry == 0; });
  }
}

std::size_t Listeners::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

void Listeners::flush() {
  std::unique_lock lock(impl_->mutex);
  if (std::this_thread::get_id() == impl_->thread_id) return;
  // Fixed on entry, so events posted during the wait do not prolong it.
  const std::uint64_t target = impl_->posted;
  impl_->settled.wait(lock, [&] { return impl_->delivered >= target; });
}

}  // namespace platform::coreaudio
