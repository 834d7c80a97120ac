/*
 * Finds out when the audio server has stopped answering, using a blocking call kept on a thread of
 * its own so that a hang there holds up nothing else. The probe thread marks the start and the
 * return of each call on an AudioServerLink. On a timer, the watch coroutine asks such a link how
 * long a call has been waiting and turns that into a responding flag, a log line and a client
 * notification. The two sides never call each other, so a stall can be reported while the call is
 * still stuck.
 */
#include "kestrella_daemon/monitors/audio_server_watch.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "coreaudio_utils/audio_object.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::monitors {

namespace {

auto watch_log() { return kestrella_logging::logger("kestrella_daemon::network::monitors::audio_server"); }

using Link = state::shared::AudioServerLink;

// Asks the server for its default output device. Whether it answered: an
// error it gives is an answer; a call that gets none fails with "not
// running" (the server is not there, or the call ran into the system's limit
// while the server hung), and that ends no stall.
bool ask_audio_server() {
  namespace audio_object = coreaudio_utils::audio_object;
  const auto id = audio_object::get_property<AudioObjectID>(
      kAudioObjectSystemObject, audio_object::address(kAudioHardwarePropertyDefaultOutputDevice));
  return id || id.error().status() != kAudioHardwareNotRunningError;
}

}  // namespace

// Owned jointly by the probe and its thread, so a thread left behind in a stuck call still finds
// the mutex and flags once the probe is gone. The mutex guards both flags.
struct AudioServerProbe::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool ended = false;
};

AudioServerProbe::AudioServerProbe(std::shared_ptr<Link> link) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([link = std::move(link), shared = shared_] {
    std::unique_lock lock(shared->mutex);
    while (!shared->stop) {
      // Unlocked for the call, which may hang: the destructor needs this mutex to set stop.
      lock.unlock();
      link->call_started(Link::Clock::now());
      link->call_returned(ask_audio_server());
      lock.lock();
      // Sleeps one period but wakes at once for a stop. The predicate also catches a stop set
      // during the call, when nobody was waiting to be notified.
      shared->changed.wait_for(lock, AUDIO_SERVER_PROBE_PERIOD, [&] { return shared->stop; });
    }
    shared->ended = true;
    shared->changed.notify_all();
  });
}

AudioServerProbe::~AudioServerProbe() {
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
    // Waiting releases the mutex, which the thread needs to leave its loop. A thread that has not
    // ended after one second is taken to be stuck in its call, and is detached rather than holding
    // up the shutdown.
    ended = shared_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return shared_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void check_audio_server(Link& link, const notifications::ClientNotificationSender& client_tx,
                        std::chrono::steady_clock::time_point now) {
  const auto waiting = link.waiting(now);
  // No waiting call means no stall, and a wait of exactly STALL_AFTER already counts as one.
  const bool stalled = waiting && *waiting >= Link::STALL_AFTER;
  const auto stalled_ms =
      stalled ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*waiting).count())
              : std::uint64_t{0};
  if (!link.set_responding(!stalled, stalled_ms)) return;
  if (stalled) {
    watch_log()->warn(
        "The audio server has not answered a call for {} ms; requests that need it are refused until "
        "it answers",
        stalled_ms);
  } else {
    watch_log()->info("The audio server answers again");
  }
  notifications::notify_clients(client_tx,
                                notifications::ClientNotification::AudioSystemStatusChanged{!stalled, stalled_ms});
}

asio::awaitable<void> audio_server_watch(state::shared::SharedState state,
                                         notifications::ClientNotificationSender client_tx, ShutdownReceiver shutdown) {
  kestrella_async::Interval interval(co_await asio::this_coro::executor, AUDIO_SERVER_WATCH_PERIOD);
  for (;;) {
    auto selected = co_await kestrella_async::select(interval.tick_or_cancelled(), shutdown.recv_or_cancelled());
    if (selected.second) co_return;
    check_audio_server(*state.audio_server, client_tx, Link::Clock::now());
  }
}

}  // namespace kestrella_daemon::network::monitors
