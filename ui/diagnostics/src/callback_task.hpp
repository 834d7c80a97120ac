#pragma once
// The connection manager reports its service operations through completion
// callbacks; these turn one such call into a coroutine that resumes from the
// event loop with the callback's value.

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/connection_manager.hpp"
#include "resume_later.hpp"

namespace kestrella_ui::detail {

template <class T>
QCoro::Task<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
  auto shot = std::make_shared<OneShot<T>>();
  start([shot](T value) { shot->succeed(std::move(value)); });
  auto awaiter = shot->wait();
  co_return co_await awaiter;
}

// A failing service operation: throws ServiceOperationError with its text.
class ServiceOperationError : public ClientError {
 public:
  explicit ServiceOperationError(const ServiceError& error)
      : ClientError(error.description.toStdString()), code(error.code) {}
  int code;
};

inline QCoro::Task<void> awaitService(std::function<void(ConnectionManager::ServiceDone)> start) {
  std::function<void(std::function<void(std::optional<ServiceError>)>)> begin =
      [start = std::move(start)](std::function<void(std::optional<ServiceError>)> done) { start(std::move(done)); };
  auto task = awaitCallback<std::optional<ServiceError>>(std::move(begin));
  auto outcome = co_await task;
  if (outcome) throw ServiceOperationError(*outcome);
}

}  // namespace kestrella_ui::detail
