/*
 * Writes text and a closing newline to a stream, either as given or from a response turned into
 * JSON first.
 */
#include "kestrella_daemon/network/json_writer.hpp"

#include <array>
#include <string>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kestrella_async/continuation.hpp"

namespace kestrella_daemon::network::json_writer {

asio::awaitable<std::expected<void, std::error_code>> write_line(Stream& writer, std::string_view text) {
  // One gathered write: the peer wakes once for the line, not again for its
  // newline.
  static constexpr char newline = '\n';
  // The buffers only point at the caller's characters, so the text must stay alive until the write
  // completes.
  const std::array<asio::const_buffer, 2> line{asio::buffer(text.data(), text.size()), asio::buffer(&newline, 1)};
  std::error_code ec;
  co_await asio::async_write(writer, line,
                             kestrella_async::as_continuation(asio::redirect_error(asio::use_awaitable, ec)));
  // A failed write lands in ec instead of being thrown; part of the line may already have gone
  // out.
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> write_json_line(Stream& writer,
                                                                      const kestrella_core::Response& response) {
  // Kept in this coroutine's frame because write_line takes only a view.
  const std::string text = response.to_json();
  co_return co_await write_line(writer, text);
}

}  // namespace kestrella_daemon::network::json_writer
