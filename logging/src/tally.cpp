#include "kestrella_logging/tally.hpp"

#include "internal.hpp"

namespace kestrella_logging {

std::uint64_t Tally::count() {
  pending_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(detail::now().time_since_epoch()).count();
  std::int64_t next = next_line_ms_.load(std::memory_order_relaxed);
  if (now < next) return 0;
  // Of the threads that find a line due at once, one writes it.
  if (!next_line_ms_.compare_exchange_strong(next, now + period_ms_, std::memory_order_relaxed)) return 0;
  return pending_.exchange(0, std::memory_order_relaxed);
}

}  // namespace kestrella_logging
