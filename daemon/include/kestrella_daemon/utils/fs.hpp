#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>

namespace kestrella_daemon::utils::fs {

// Makes sure the folder that holds `path` exists, creating it and its missing
// ancestors on the blocking pool. The folder, or nothing when the path has no
// parent. Logs "Created directory: {}" when it made one; never logs a failure.
asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::error_code>> ensure_parent_dir(
    std::filesystem::path path);

}  // namespace kestrella_daemon::utils::fs
