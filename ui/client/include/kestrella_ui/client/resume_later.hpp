#pragma once
// Resumes a suspended coroutine from the event loop (a queued call on the
// application object), so that it never runs inside the call that wakes
// it. Queued calls keep their order.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <optional>

namespace kestrella_ui::detail {

inline void resumeLater(std::coroutine_handle<> handle) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

// A value or an error delivered once to one waiting coroutine. It stays
// where it was created (the waiter's frame) and is awaited through a small
// handle, so no copy of it can be the one that waits.
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  struct Awaiter {
    OneShot* self;
    bool await_ready() const noexcept { return self->done_; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { self->handle_ = handle; }
    T await_resume() {
      if (self->error_) std::rethrow_exception(self->error_);
      return std::move(*self->value_);
    }
  };
  Awaiter wait() noexcept { return Awaiter{this}; }

  void succeed(T value) {
    value_.emplace(std::move(value));
    finish();
  }
  template <class E>
  void fail(E error) {
    error_ = std::make_exception_ptr(std::move(error));
    finish();
  }

 private:
  void finish() {
    done_ = true;
    if (handle_) {
      auto handle = handle_;
      handle_ = {};
      resumeLater(handle);
    }
  }
  std::coroutine_handle<> handle_;
  std::optional<T> value_;
  std::exception_ptr error_;
  bool done_ = false;
};

}  // namespace kestrella_ui::detail
