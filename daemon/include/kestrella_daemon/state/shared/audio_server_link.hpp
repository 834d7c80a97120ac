#pragma once
// The daemon's link to the audio server: where the calls into it run,
// whether it answers them, and what it last said about the devices.
//
// The audio-object calls block for as long as the audio server does not
// answer (a stopped or hung server blocks its clients). They run on threads
// of their own, never on the ones that serve the socket, so that a stalled
// server cannot make the daemon deaf; a watch tells the clients when a call
// has waited too long, and again when the server answers. Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "kestrella_client_protocol/snapshots.hpp"

namespace kestrella_daemon::state::shared {

class AudioServerLink {
 public:
  using Clock = std::chrono::steady_clock;

  // A call that has waited this long means the audio server does not answer.
  static constexpr std::chrono::milliseconds STALL_AFTER{2000};

  // What the audio server last said for a client's snapshot: given to a
  // client that connects while it does not answer.
  struct Readings {
    float master_volume = 0.5f;
    bool master_mute = false;
    bool is_kestrella_default = false;
    std::vector<std::uint32_t> supported_sample_rates;
    std::vector<kestrella_client_protocol::SnapshotDeviceInfo> available_devices;
    std::optional<std::string> output_device_name;
    bool output_device_unavailable = false;
  };

  // Where calls into the audio server run; none (tests): on the caller's
  // own executor.
  void set_executor(asio::any_io_executor executor);
  std::optional<asio::any_io_executor> executor() const;

  // The watch's own calls, started and returned. Only an answer ends a
  // wait: a call that failed without one (it ran into the system's limit
  // for a call, or the server is not running) leaves the server unanswered
  // since the first such call, through the calls after it.
  void call_started(Clock::time_point at);
  void call_returned(bool answered);
  // How long the server has gone without answering, counted from the first
  // call it left unanswered; none when it answered the last one.
  std::optional<Clock::duration> waiting(Clock::time_point now) const;

  // Whether the audio server answers, as the clients were last told (true
  // until a stall is noticed), and since when it did not.
  bool responding() const;
  std::uint64_t stalled_ms() const;
  // Returns whether the status changed.
  bool set_responding(bool responding, std::uint64_t stalled_ms);

  // Records the system default about to be told to the clients; false when
  // they were told this very device last, so that one change is pushed once
  // whoever notices it.
  bool announce_default(const std::string& uid);

  void remember(Readings readings);
  std::optional<Readings> remembered() const;

 private:
  mutable std::mutex mutex_;
  std::optional<asio::any_io_executor> executor_;
  std::optional<Clock::time_point> unanswered_since_;
  bool responding_ = true;
  std::uint64_t stalled_ms_ = 0;
  std::optional<std::string> announced_default_;
  std::optional<Readings> readings_;
};

}  // namespace kestrella_daemon::state::shared
