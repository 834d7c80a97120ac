#include "kestrella_driver/plugin/rt_safe.hpp"

#include <chrono>
#include <thread>

#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::rt_safe::detail {

void log_poison_recovery() {
  static const auto log = kestrella_logging::logger("kestrella_driver::plugin::rt_safe");
  log->warn("RT: RwLock poisoned, recovering");
}

void backoff(unsigned& round) {
  if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else if (round < 96) {
    std::this_thread::yield();
  } else {
    // Waiters are ordinary threads; a short sleep keeps them off the CPU
    // without requiring the releasing (possibly real-time) thread to wake them.
    std::this_thread::sleep_for(std::chrono::microseconds(round < 200 ? 20 : 200));
  }
  if (round < 1000) ++round;
}

}  // namespace kestrella_driver::plugin::rt_safe::detail
