/*
 * Supplies an executor that serialises its handlers, reusing the caller's when it is already a
 * strand of a recognised type, and a random bit.
 */
#include "kestrella_async/select.hpp"

#include <random>
#include <system_error>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace kestrella_async::detail {

asio::any_io_executor branch_executor(const asio::any_io_executor& caller) {
  if (caller.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      caller.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return caller;
  }
  return asio::make_strand(caller);
}

bool coin_flip() noexcept {
  // Each thread seeds its own engine once, so no lock is needed.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

}  // namespace kestrella_async::detail
