/*
 * Remembers the default-output changes the daemon is making itself, so that a later report of a
 * new default device can be told apart from one made elsewhere. A setter calls `expect` before the
 * change and `settle` after it, joined by a ticket, and `is_own` then matches each report against
 * the list by device UID. The list stays in the order of the requests and is guarded by one mutex.
 */
#include "kestrella_daemon/state/shared/own_default_changes.hpp"

#include <algorithm>
#include <utility>

#include "coreaudio_utils/devices/control.hpp"

namespace kestrella_daemon::state::shared {

std::uint64_t OwnDefaultChanges::expect(std::string uid, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changes_.push_back(Change{ticket, std::move(uid), now, false});
  return ticket;
}

void OwnDefaultChanges::settle(std::uint64_t ticket, bool made, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(changes_, ticket, &Change::ticket);
  // The entry may be gone by now: overdue, or dropped when a later change was reported first.
  if (found == changes_.end()) return;
  if (made) {
    // The wait for the report restarts here, so time spent on slow retries does not count against
    // `REPORT_WAIT`.
    found->at = now;
  } else {
    // A failed change must not stay, or someone else's later switch to the same device would pass
    // as ours.
    changes_.erase(found);
  }
}

void OwnDefaultChanges::forget_overdue(Clock::time_point now) {
  // Takes no lock itself; the caller holds `mutex_`. A reported entry does not age out, so a
  // repeated report of the same device is still recognised.
  std::erase_if(changes_, [&](const Change& change) { return !change.reported && now - change.at > REPORT_WAIT; });
}

bool OwnDefaultChanges::is_own(const std::string& uid, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forget_overdue(now);
  const auto found = std::ranges::find(changes_, uid, &Change::uid);
  if (found == changes_.end()) {
    // A foreign device has taken over, so a later return to an already reported one is no longer
    // our doing. Changes still waiting for their report stay.
    std::erase_if(changes_, [](const Change& change) { return change.reported; });
    return false;
  }
  // Older changes are superseded. With A, B, C expected and B reported, A goes, B moves to the
  // front and C keeps waiting.
  changes_.erase(changes_.begin(), found);
  changes_.front().reported = true;
  return true;
}

std::expected<void, coreaudio_utils::error::DeviceError> set_own_default(OwnDefaultChanges& own, std::string_view uid) {
  // Registered before the call, because the report can arrive while the call is still running.
  const auto ticket = own.expect(std::string(uid));
  auto set = coreaudio_utils::devices::control::set_default_output_device_uid(uid);
  own.settle(ticket, set.has_value());
  return set;
}

std::expected<void, coreaudio_utils::error::DeviceError> set_own_default_with_retry(OwnDefaultChanges& own,
                                                                                    std::string_view uid,
                                                                                    std::uint32_t attempts,
                                                                                    std::uint64_t initial_delay_ms) {
  const auto ticket = own.expect(std::string(uid));
  auto set =
      coreaudio_utils::devices::control::set_default_output_device_uid_with_retry(uid, attempts, initial_delay_ms);
  own.settle(ticket, set.has_value());
  return set;
}

}  // namespace kestrella_daemon::state::shared
