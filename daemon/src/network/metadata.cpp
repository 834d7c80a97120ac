#include "kestrella_daemon/network/metadata.hpp"

#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::metadata {

namespace {

auto metadata_log() { return kestrella_logging::logger("kestrella_daemon::network::metadata"); }

// Pids whose refresh is scheduled or running. Held for one set operation at
// a time, never across a wait.
struct PendingLookups {
  std::mutex mutex;
  std::unordered_set<std::uint32_t> pids;
};

PendingLookups& pending_lookups() {
  static PendingLookups pending;
  return pending;
}

bool has_name(const std::optional<AppMetadata>& metadata) { return metadata && metadata->app_name.has_value(); }

// Ends the pid's lookup however the refresh leaves its frame.
struct LookupEnd {
  std::uint32_t pid;
  ~LookupEnd() { end_lookup(pid); }
};

}  // namespace

std::string debug_duration(std::chrono::steady_clock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  auto with_unit = [](long long value, long long per_unit, const char* unit) {
    const long long whole = value / per_unit;
    long long rest = value % per_unit;
    if (rest == 0) return fmt::format("{}{}", whole, unit);
    std::string digits = fmt::format("{:0{}}", rest, per_unit == 1'000'000'000 ? 9 : per_unit == 1'000'000 ? 6 : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit);
  };
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

bool try_begin_lookup(std::uint32_t pid) {
  auto& pending = pending_lookups();
  std::lock_guard lock(pending.mutex);
  if (!pending.pids.insert(pid).second) {
    metadata_log()->debug("Metadata lookup already pending for PID {}, skipping duplicate", pid);
    return false;
  }
  return true;
}

void end_lookup(std::uint32_t pid) {
  auto& pending = pending_lookups();
  std::lock_guard lock(pending.mutex);
  pending.pids.erase(pid);
}

namespace {

using Fetched = std::expected<AppMetadata, kestrella_async::TaskFailed>;

// The lookup on the pool for slow jobs, as a task of its own: the caller
// waits for it in turns, and leaves it to finish when it gives up.
template <class Lookup>
asio::awaitable<Fetched> fetch_on_slow_pool(Lookup lookup) {
  co_return co_await kestrella_async::spawn_slow(std::move(lookup));
}

}  // namespace

asio::awaitable<std::optional<AppMetadata>> fetch_metadata(state::shared::SharedState state, std::uint32_t pid,
                                                           std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  // When the lookup began on its thread; none while it waits for one. The
  // limit is the lookup's own time: in a burst of new processes every
  // lookup waits for those before it, and one given up for its wait alone
  // would be tried again behind them all (the first still running on,
  // since a thread cannot be taken back).
  struct Start {
    std::mutex mutex;
    std::optional<Clock::time_point> at;
  };
  auto start = std::make_shared<Start>();
  // The lookup keeps its own handle to the service: after a time-out it runs
  // on to its end and its result is dropped. It runs on the pool for slow
  // jobs, so that however many lookups queue up (each may sleep between its
  // attempts) the saves' file writes never wait behind them; a process that
  // has ended while its lookup waited for a thread is not looked up at all.
  auto lookup = [service = state.process_lookup, pid, start]() {
    {
      std::lock_guard lock(start->mutex);
      start->at = Clock::now();
    }
    AppMetadata metadata;
    if (!service->is_alive(pid)) return metadata;
    const auto info = service->lookup(pid);
    metadata.app_name = info.app_name;
    metadata.bundle_id = info.bundle_id;
    metadata.bundle_path = info.bundle_path;
    metadata.is_system_process = info.is_system_process;
    return metadata;
  };
  auto job = kestrella_async::spawn(co_await asio::this_coro::executor, fetch_on_slow_pool(std::move(lookup)),
                                    "metadata_lookup_job");
  for (;;) {
    Clock::duration left = limit;
    {
      std::lock_guard lock(start->mutex);
      if (start->at) left = limit - (Clock::now() - *start->at);
    }
    if (left <= Clock::duration::zero()) {
      metadata_log()->warn("Metadata lookup timed out for PID {} after {}", pid, debug_duration(limit));
      co_return std::nullopt;
    }
    auto result = co_await kestrella_async::timeout(left, job.join());
    if (!result) continue;
    auto joined = std::move(*result);
    if (!joined || !*joined) {
      const auto& failure = !joined ? joined.error() : joined->error();
      metadata_log()->warn("Failed to fetch metadata for PID {}: {}", pid, failure.message);
      co_return std::nullopt;
    }
    co_return std::move(**joined);
  }
}

asio::awaitable<AppMetadata> lookup_with_retry(state::shared::SharedState state, std::uint32_t pid,
                                               LookupTiming timing) {
  auto found = co_await fetch_metadata(state, pid, timing.fetch_timeout);
  if (has_name(found)) co_return std::move(*found);
  auto delay = timing.first_retry_delay;
  for (int attempt = 1; attempt <= timing.retries; ++attempt) {
    // The liveness test never probes pid 0 or pids beyond the signed range.
    if (!state.process_lookup->is_alive(pid)) {
      metadata_log()->debug("Metadata lookup for PID {}: process no longer exists, aborting retries", pid);
      co_return AppMetadata{};
    }
    metadata_log()->info("Metadata lookup for PID {} returned no app_name, retrying in {} (attempt {}/{})", pid,
                         debug_duration(delay), attempt, timing.retries);
    co_await kestrella_async::sleep(delay);
    found = co_await fetch_metadata(state, pid, timing.fetch_timeout);
    if (has_name(found)) {
      metadata_log()->info("Metadata lookup succeeded for PID {} on retry {}", pid, attempt);
      co_return std::move(*found);
    }
    delay *= 2;
  }
  metadata_log()->warn("Metadata lookup for PID {} failed after {} retries", pid, timing.retries);
  co_return AppMetadata{};
}

void merge_metadata(AppMetadata& stored, const AppMetadata& newer) {
  if (newer.app_name) stored.app_name = newer.app_name;
  if (newer.bundle_id) stored.bundle_id = newer.bundle_id;
  if (newer.bundle_path) stored.bundle_path = newer.bundle_path;
  if (newer.is_system_process) stored.is_system_process = newer.is_system_process;
  stored.pending_refresh = false;
}

asio::awaitable<void> refresh_metadata(ServerContext context, std::uint32_t pid, bool announce_audio_started,
                                       LookupTiming timing) {
  const LookupEnd end{pid};
  AppMetadata found = co_await lookup_with_retry(context.state, pid, timing);
  if (!found.app_name) {
    metadata_log()->debug("Metadata refresh for PID {} returned no app_name, skipping update", pid);
    co_return;
  }
  metadata_log()->info("Refreshed metadata for PID {}: {}", pid, *found.app_name);

  std::optional<AppMetadata> stored;
  bool was_awaited = false;
  {
    auto apps = co_await context.state.apps->lock();
    if (apps->settings.contains(pid)) {
      auto [entry, inserted] = apps->metadata.try_emplace(pid, found);
      was_awaited = !inserted && !entry->second.app_name && entry->second.pending_refresh;
      if (!inserted) merge_metadata(entry->second, found);
      stored = entry->second;
    }
  }
  if (!stored) {
    metadata_log()->debug("Skipping metadata refresh notification for PID {} - settings were removed", pid);
    co_return;
  }
  // An entry kept without its name (from a damaged file) has it again: the
  // file keeps it from now on, also once the process has ended.
  if (was_awaited) (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
  notifications::notify_clients(context.notify.client_tx,
                                notifications::ClientNotification::MetadataUpdated{pid, std::move(*stored)});
  if (announce_audio_started && co_await state::shared::is_playing(context.state, pid)) {
    metadata_log()->debug("Sending deferred AudioStarted for PID {} after metadata refresh", pid);
    notifications::notify_clients(context.notify.client_tx, notifications::ClientNotification::AudioStarted{pid});
  }
}

bool spawn_metadata_refresh(const asio::any_io_executor& executor, const ServerContext& context, std::uint32_t pid,
                            bool announce_audio_started, LookupTiming timing) {
  // A process that does not exist has no application to find; client
  // commands may name any pid, and looking up thousands of them would only
  // keep the lookup threads busy.
  if (!context.state.process_lookup->is_alive(pid)) {
    metadata_log()->debug("Metadata lookup skipped for PID {}: process not running", pid);
    return false;
  }
  if (!try_begin_lookup(pid)) return false;
  kestrella_async::spawn(executor, refresh_metadata(context, pid, announce_audio_started, timing), "metadata_refresh");
  return true;
}

}  // namespace kestrella_daemon::network::metadata
