#include "kestrella_daemon/network/system_process.hpp"

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "kestrella_async/runtime.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::system_process {

namespace {

auto system_process_log() { return kestrella_logging::logger("kestrella_daemon::network::system_process"); }

// Answers per pid. A pid the system reuses keeps the earlier answer until it
// is evicted. Held for one map operation at a time, never across a wait.
struct Cache {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, bool> answers;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

bool is_known_silent_daemon(const state::shared::ProcessLookup& lookup, std::uint32_t pid) {
  const auto executable = lookup.executable_path(pid);
  if (!executable) return false;
  const std::string_view path = *executable;
  for (const auto name : KNOWN_SILENT_DAEMONS) {
    if (path.ends_with(name)) {
      system_process_log()->debug("PID {} filtered: known silent daemon ({})", pid,
                                  std::filesystem::path(path).filename().string());
      return true;
    }
  }
  return false;
}

asio::awaitable<bool> is_system_process(state::shared::SharedState state, std::uint32_t pid) {
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto found = c.answers.find(pid); found != c.answers.end()) co_return found->second;
  }
  // Only the executable is read: a quick job for the pool that writes the
  // saves, not a place in the queue of application lookups, which a burst
  // of new players fills for minutes (each start waits for this answer).
  auto check = [service = state.process_lookup, pid]() { return is_known_silent_daemon(*service, pid); };
  auto checked = co_await kestrella_async::spawn_blocking(std::move(check));
  bool silent = false;
  if (checked) {
    silent = *checked;
  } else {
    system_process_log()->warn("System process detection failed for PID {}: {}", pid, checked.error().message);
  }
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.answers.size() >= SYSTEM_PROCESS_CACHE_LIMIT) {
    auto it = c.answers.begin();
    for (std::size_t i = 0; i < SYSTEM_PROCESS_CACHE_EVICTION && it != c.answers.end(); ++i) it = c.answers.erase(it);
  }
  c.answers[pid] = silent;
  co_return silent;
}

std::size_t system_process_cache_size() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.answers.size();
}

void clear_system_process_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.answers.clear();
}

}  // namespace kestrella_daemon::network::system_process
