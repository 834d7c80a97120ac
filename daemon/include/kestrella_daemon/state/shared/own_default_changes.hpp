#pragma once
// The changes of the system default output device that the daemon makes
// itself. The audio server reports every change of the default alike,
// whoever made it, and only the user's own choice of another device may
// turn Kestrella off: the daemon notes each change before it asks for it,
// and a report that names a noted device is its own change coming back.
//
// A report carries the default as it was read when the report was sent,
// which may already be a later change's. So a report that names a noted
// device settles that change and every older one (the default has moved
// past them), and the change stays noted while later reports still name
// it. A report of another device is someone else's change: the changes
// already reported are over, while changes not yet reported may have been
// made after that report was read and stay noted. A change whose report
// never comes (the device already was the default) is forgotten after a
// while. Thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "coreaudio_utils/error.hpp"

namespace kestrella_daemon::state::shared {

class OwnDefaultChanges {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a change made waits for its report before it is forgotten.
  static constexpr std::chrono::seconds REPORT_WAIT{30};

  // Notes that the daemon is about to make `uid` the default; the ticket
  // settles it once the call returned.
  std::uint64_t expect(std::string uid, Clock::time_point now = Clock::now());
  // The call returned: a change made waits for its report from now on (a
  // call into a stalled audio server may itself take longer than the
  // wait); a refused one is forgotten.
  void settle(std::uint64_t ticket, bool made, Clock::time_point now = Clock::now());

  // A report names `uid` as the new default: whether that is a change the
  // daemon made itself.
  bool is_own(const std::string& uid, Clock::time_point now = Clock::now());

 private:
  struct Change {
    std::uint64_t ticket = 0;
    std::string uid;
    Clock::time_point at;
    bool reported = false;
  };

  void forget_overdue(Clock::time_point now);

  std::mutex mutex_;
  std::uint64_t next_ticket_ = 1;
  std::deque<Change> changes_;
};

// Makes `uid` the system default output device as a change of the daemon's
// own (one attempt; the retrying form sleeps between its attempts).
std::expected<void, coreaudio_utils::error::DeviceError> set_own_default(OwnDefaultChanges& own, std::string_view uid);
std::expected<void, coreaudio_utils::error::DeviceError> set_own_default_with_retry(OwnDefaultChanges& own,
                                                                                    std::string_view uid,
                                                                                    std::uint32_t attempts,
                                                                                    std::uint64_t initial_delay_ms);

}  // namespace kestrella_daemon::state::shared
