#pragma once
// The interface's one path for changing an application's gain, mute, pinned
// or ignored flag and the master volume and mute, and for applying the
// daemon's pushes about them. Main thread only.
//
// The daemon announces every settings change as a settings_updated push,
// which can overtake the reply to the interface's own request for the same
// application; pushes for a pid are therefore ignored while a request for it
// is younger than pendingRequestTimeout. A push that arrives while the user
// drags that application's slider changes only its flags.
//
// Request times come from a monotonic clock: with the wall clock, a step
// back would hold every push for that pid until the clock caught up.

#include <QCoroTask>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "kestrella_ui/client/app_records.hpp"
#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/state/state_services.hpp"

namespace kestrella_ui {

class KestrellaState;

}  // namespace kestrella_ui

namespace kestrella_ui::state {

class VolumeManager : public VolumeRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // `client` is the connection's client of the same state.
  VolumeManager(KestrellaState* coordinator, DaemonClient* client);

  // When the interface itself last sent a master volume or mute change;
  // the distant past until then.
  Clock::time_point lastInternalVolumeChangeTime = Clock::time_point::min();
  // pid -> when the latest unanswered per-application request was sent.
  std::map<std::uint32_t, Clock::time_point> pendingSetRequests;
  // Seconds a pending request keeps pushes for its pid away.
  double pendingRequestTimeout = 2.0;

  // The clock behind both times (tests step it).
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // Requests. Failures are not thrown: they set the state's errorMessage
  // ("Failed to set volume: " and so on); the next success clears it.
  QCoro::Task<void> setVolume(std::uint32_t pid, float gain) override;
  QCoro::Task<void> setMute(std::uint32_t pid, bool mute) override;
  QCoro::Task<void> setPinned(std::uint32_t pid, bool pinned) override;
  // Ignoring also unpins. The result is the outcome as well (the reason on
  // failure), for callers that confirm the change to the user.
  QCoro::Task<std::expected<void, RequestError>> setIgnored(std::uint32_t pid, bool ignored) override;
  // The daemon's master volume and mute. Throws KestrellaError::notConnected
  // without the state, else the client's error; changes nothing.
  QCoro::Task<DaemonClient::MasterVolume> getMasterVolume();
  // masterVolume / masterMute change only once the daemon has answered.
  QCoro::Task<void> setMasterVolume(float volume);
  QCoro::Task<void> setMasterMute(bool mute);

  // Pushes.
  void handleSettingsUpdated(std::uint32_t pid, const AppSettings& settings);
  void handleMasterVolumeChanged(float volume);
  void handleMasterMuteChanged(bool mute);

  // Writes settings the daemon returned into the pid's entry, if there is one.
  void applySettings(std::uint32_t pid, const AppSettings& settings);

 private:
  enum class Change { volume, mute, pinned };
  QCoro::Task<void> sendSet(std::uint32_t pid, std::optional<float> gain, std::optional<bool> mute,
                            std::optional<bool> pinned, Change change);
  QCoro::Task<std::expected<void, RequestError>> sendIgnored(std::uint32_t pid, bool ignored);
  QCoro::Task<DaemonClient::MasterVolume> fetchMasterVolume();
  QCoro::Task<void> sendMasterVolume(float volume);
  QCoro::Task<void> sendMasterMute(bool mute);
  // Appends an inactive entry without metadata, recomputes and re-sorts.
  void appendEntry(std::uint32_t pid, const AppSettings& settings);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  QPointer<KestrellaState> coordinator_;
  DaemonClient* client_;
  std::function<Clock::time_point()> now_;
};

}  // namespace kestrella_ui::state
