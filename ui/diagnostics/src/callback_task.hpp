#pragma once
// The connection manager reports its service operations through completion
// callbacks; these turn one such call into a coroutine that resumes from the
// event loop with the callback's value.

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kestrella_ui/client/daemon_error.hpp"
#include "kestrella_ui/client/resume_later.hpp"
#include "kestrella_ui/state/connection_manager.hpp"

namespace kestrella_ui::detail {

// The completion handed to an operation. If every copy of it is dropped
// without a call (its owner went away first), the waiter is woken with a
// CancellationError instead of staying suspended for ever.
template <class T>
class CallbackCompletion {
 public:
  explicit CallbackCompletion(std::shared_ptr<OneShot<T>> shot) : shot_(std::move(shot)) {}
  CallbackCompletion(const CallbackCompletion&) = delete;
  CallbackCompletion& operator=(const CallbackCompletion&) = delete;
  ~CallbackCompletion() {
    if (!called_) shot_->fail(CancellationError());
  }
  void operator()(T value) {
    if (std::exchange(called_, true)) return;
    shot_->succeed(std::move(value));
  }

 private:
  std::shared_ptr<OneShot<T>> shot_;
  bool called_ = false;
};

template <class T>
QCoro::Task<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
  auto shot = std::make_shared<OneShot<T>>();
  auto completion = std::make_shared<CallbackCompletion<T>>(shot);
  start([completion](T value) { (*completion)(std::move(value)); });
  completion.reset();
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

inline QCoro::Task<void> awaitService(std::function<void(state::ConnectionManager::ServiceDone)> start) {
  std::function<void(std::function<void(std::optional<ServiceError>)>)> begin =
      [start = std::move(start)](std::function<void(std::optional<ServiceError>)> done) { start(std::move(done)); };
  auto task = awaitCallback<std::optional<ServiceError>>(std::move(begin));
  auto outcome = co_await task;
  if (outcome) throw ServiceOperationError(*outcome);
}

}  // namespace kestrella_ui::detail
