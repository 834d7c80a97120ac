#pragma once
// Writing reply lines: the envelope as compact JSON, then "\n" in a second
// write. Partial writes are repeated until everything is written.

#include <expected>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kestrella_core/response.hpp"

namespace kestrella_daemon::network::json_writer {

using Stream = asio::local::stream_protocol::socket;

asio::awaitable<std::expected<void, std::error_code>> write_json_line(Stream& writer,
                                                                      const kestrella_core::Response& response);

// The text, then "\n" as a second write.
asio::awaitable<std::expected<void, std::error_code>> write_line(Stream& writer, std::string_view text);

}  // namespace kestrella_daemon::network::json_writer
