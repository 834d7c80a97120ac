/*
 * Makes sure that the directory a file will live in exists, creating missing levels through
 * spawn_blocking.
 */
#include "kestrella_daemon/utils/fs.hpp"

#include "kestrella_async/runtime.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::utils::fs {

asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::error_code>> ensure_parent_dir(
    std::filesystem::path path) {
  std::filesystem::path parent = path.parent_path();
  // "a.txt" has an empty parent and "/" is its own parent, so both give an empty optional, which
  // is not an error.
  if (path.empty() || parent.empty() || parent == path) co_return std::optional<std::filesystem::path>{};
  std::error_code ec;
  (void)std::filesystem::status(parent, ec);
  if (!ec) co_return std::optional<std::filesystem::path>{parent};

  auto create = [parent]() -> std::error_code {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    return error;
  };
  auto created = co_await kestrella_async::spawn_blocking(std::move(create));
  // The outer result tells whether the job ran, the inner one what create_directories reported.
  if (!created) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  if (*created) co_return std::unexpected(*created);
  kestrella_logging::logger("kestrella_daemon::utils::fs")->info("Created directory: {}", parent.string());
  co_return std::optional<std::filesystem::path>{parent};
}

}  // namespace kestrella_daemon::utils::fs
