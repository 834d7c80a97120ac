#include "kestrella_logging/logger.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace kestrella_logging {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name);
  spdlog::register_logger(created);
  return created;
}

}  // namespace kestrella_logging
