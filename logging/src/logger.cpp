#include "kestrella_logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/sink.h>

#include "internal.hpp"
#include "kestrella_logging/testing.hpp"

namespace kestrella_logging {
namespace detail {
namespace {

std::atomic<testing::ClockFn> g_clock{nullptr};

// The one sink every logger shares. Until logging is installed it drops
// everything; afterwards it formats each event once and hands it to every
// output whose filter lets it through.
class RoutingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const Installation* inst = installation_.load(std::memory_order_acquire);
    if (inst == nullptr) return;
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const TimePoint when = g_clock.load(std::memory_order_relaxed) ? now() : msg.time;
    std::string line;
    for (const Output& output : inst->outputs) {
      if (msg.level < output.filter.level_for(target)) continue;
      if (line.empty()) {
        format_line(line, inst->formatter, when, msg.level, target,
                    std::string_view(msg.payload.data(), msg.payload.size()));
      }
      output.writer->write_line(when, line);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void set_installation(const Installation* inst) { installation_.store(inst, std::memory_order_release); }

 private:
  std::atomic<const Installation*> installation_{nullptr};
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<RoutingSink> sink = std::make_shared<RoutingSink>();
  const Installation* installation = nullptr;

  // The least severe level any output accepts for `target`, so that the
  // logger's own cheap check lets through exactly what some output wants.
  spdlog::level::level_enum level_for(std::string_view target) const {
    if (installation == nullptr) return spdlog::level::off;
    auto level = spdlog::level::off;
    for (const Output& output : installation->outputs) level = std::min(level, output.filter.level_for(target));
    return level;
  }
};

// Never destroyed: threads may log during process exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool install(std::unique_ptr<Installation>& installation) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.installation != nullptr && (!r.installation->stand_in || installation->stand_in)) return false;
  // A stand-in replaced is left in place in memory: a thread may be using it.
  r.installation = installation.release();
  r.sink->set_installation(r.installation);
  for (auto& [name, log] : r.loggers) log->set_level(r.level_for(name));
  return true;
}

bool installed() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.installation != nullptr && !r.installation->stand_in;
}

TimePoint now() {
  if (auto clock = g_clock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::system_clock::now();
}

}  // namespace detail

namespace testing {
void set_clock(ClockFn clock) noexcept { detail::g_clock.store(clock, std::memory_order_relaxed); }
}  // namespace testing

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  detail::Registry& r = detail::registry();
  std::lock_guard lock(r.mutex);
  const std::string name(target);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(name, r.sink);
  created->set_level(r.level_for(name));
  r.loggers.emplace(name, created);
  return created;
}

}  // namespace kestrella_logging
