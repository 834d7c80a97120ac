#include "kestrella_async/select.hpp"

#include <random>
#include <system_error>

#include <asio/error.hpp>

namespace kestrella_async::detail {

bool is_operation_aborted(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool coin_flip() noexcept {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

}  // namespace kestrella_async::detail
