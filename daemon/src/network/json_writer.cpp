#include "kestrella_daemon/network/json_writer.hpp"

#include <string>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestrella_daemon::network::json_writer {

asio::awaitable<std::expected<void, std::error_code>> write_line(Stream& writer, std::string_view text) {
  std::error_code ec;
  co_await asio::async_write(writer, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  static constexpr char newline = '\n';
  co_await asio::async_write(writer, asio::buffer(&newline, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> write_json_line(Stream& writer,
                                                                      const kestrella_core::Response& response) {
  const std::string text = response.to_json();
  co_return co_await write_line(writer, text);
}

}  // namespace kestrella_daemon::network::json_writer
