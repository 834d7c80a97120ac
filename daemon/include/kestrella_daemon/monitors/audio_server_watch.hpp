#pragma once
// Whether the audio server answers: a thread of its own asks it something
// cheap twice a second (at most one question outstanding), and the watch tells
// the clients when that question has waited longer than the link's limit,
// and again when it is answered.

#include <chrono>
#include <memory>
#include <thread>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/shutdown.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::network::monitors {

inline constexpr std::chrono::milliseconds AUDIO_SERVER_PROBE_PERIOD{500};
inline constexpr std::chrono::milliseconds AUDIO_SERVER_WATCH_PERIOD{250};

// The asking thread, from construction to destruction. Destruction stops
// it; a call under way is waited for briefly, and a call to a server that
// does not answer is left behind (the process is ending).
class AudioServerProbe {
 public:
  explicit AudioServerProbe(std::shared_ptr<state::shared::AudioServerLink> link);
  ~AudioServerProbe();
  AudioServerProbe(const AudioServerProbe&) = delete;
  AudioServerProbe& operator=(const AudioServerProbe&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// One look: compares the waiting call with the limit and tells the clients
// of a change (diagnostics read the link).
void check_audio_server(state::shared::AudioServerLink& link, const notifications::ClientNotificationSender& client_tx,
                        std::chrono::steady_clock::time_point now);

asio::awaitable<void> audio_server_watch(state::shared::SharedState state,
                                         notifications::ClientNotificationSender client_tx, ShutdownReceiver shutdown);

}  // namespace kestrella_daemon::network::monitors
