#pragma once
// Runtime: the asynchronous runtime of a process.
//
// - N worker threads run one asio::io_context; every task spawned here runs
//   on a strand of its own (a task never runs on two threads at once, but
//   different tasks run in parallel).
// - A separate pool of threads runs blocking work (file I/O, child
//   processes, lookups) through spawn_blocking(); the awaiting coroutine is
//   suspended meanwhile and resumes on its own executor.
// - spawn() starts a detached task and returns a JoinHandle that may be
//   ignored or awaited (join(), usually under timeout()). An exception that
//   escapes a task is caught, logged through the "kestrella_async" logger and
//   reported by join(); it never terminates the process.
// - block_on() runs the entry coroutine from a thread outside the runtime
//   and returns its result (rethrowing its exception).
// - shutdown() (also run by the destructor) stops the workers and the pool
//   and joins their threads. Destroying the Runtime destroys every task that
//   has not finished, including those parked in our primitives.
//
// Thread-safety: spawn(), spawn_blocking() and executor() may be called from
// any thread; block_on() must not be called from a worker thread.

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kestrella_async/detail/wait.hpp"

namespace kestrella_async {

// A task or a blocking job that did not produce its value.
struct TaskFailed {
  std::string message;  // the escaping exception's text, or why it never ran
  bool operator==(const TaskFailed&) const = default;
};

// Environment variable that overrides the number of worker threads.
inline constexpr std::string_view kWorkerThreadsVariable = "KESTRELLA_WORKER_THREADS";

// The worker count for a Runtime: the value of KESTRELLA_WORKER_THREADS when
// set (it must be a positive whole number; anything else is an error whose
// text says so), else the number of processors online.
std::expected<std::size_t, std::string> default_worker_threads();

namespace detail {

std::string describe(const std::exception_ptr& error);
void log_task_failure(std::string_view name, std::string_view what);

// The result slot of a task or blocking job, awaited by at most one joiner at
// a time. The first outcome set wins.
template <typename T>
class JoinState final : public Waitable {
 public:
  using Result = std::expected<T, TaskFailed>;

  void set(Result result) {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      result_.emplace(std::move(result));
      woken = waiters_.take_all();
    }
    fire_all(woken);
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  std::optional<Result> try_take() {
    std::lock_guard lock(mutex_);
    if (!finished_) return std::nullopt;
    if (!result_) return Result(std::unexpected(TaskFailed{"task result already taken"}));
    std::optional<Result> out = std::move(result_);
    result_.reset();
    return out;
  }

  bool enqueue(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    waiters_.push(node);
    return true;
  }

  void withdraw(const std::shared_ptr<WaitNode>& node) override {
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      removed = waiters_.remove(node);
    }
    if (removed) node->fire(asio::error::operation_aborted);
  }

 private:
  std::mutex mutex_;
  bool finished_ = false;
  std::optional<Result> result_;
  WaitQueue waiters_;
};

template <typename T>
asio::awaitable<std::expected<T, TaskFailed>> await_result(std::shared_ptr<JoinState<T>> state) {
  for (;;) {
    if (auto result = state->try_take()) co_return std::move(*result);
    co_await wait_on(state, &JoinState<T>::enqueue);
  }
}

// Reports a task whose coroutine was destroyed before it finished.
template <typename T>
struct UnfinishedGuard {
  UnfinishedGuard(std::shared_ptr<JoinState<T>> s, const char* w) : state(std::move(s)), why(w) {}
  UnfinishedGuard(UnfinishedGuard&& other) noexcept : state(std::move(other.state)), why(other.why) {}
  UnfinishedGuard& operator=(UnfinishedGuard&&) = delete;
  ~UnfinishedGuard() {
    if (state) state->set(std::unexpected(TaskFailed{why}));
  }
  std::shared_ptr<JoinState<T>> state;
  const char* why;
};

template <typename T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<JoinState<T>> state, std::string name) {
  UnfinishedGuard<T> guard(state, "task was destroyed before it finished");
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->set({});
    } else {
      state->set(co_await std::move(task));
    }
  } catch (...) {
    std::string what = describe(std::current_exception());
    log_task_failure(name, what);
    state->set(std::unexpected(TaskFailed{std::move(what)}));
  }
}

// The blocking pool of the Runtime that owns an io_context, if any.
asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor);
// Its pool for slow jobs (see spawn_slow).
asio::any_io_executor slow_executor_for(const asio::any_io_executor& executor);

template <typename R, typename F>
struct BlockingJob {
  BlockingJob(F f, std::shared_ptr<JoinState<R>> state)
      : fn(std::move(f)), guard(std::move(state), "blocking task was dropped before it ran") {}
  F fn;
  UnfinishedGuard<R> guard;
  void operator()() {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn);
        guard.state->set({});
      } else {
        guard.state->set(std::invoke(fn));
      }
    } catch (...) {
      guard.state->set(std::unexpected(TaskFailed{describe(std::current_exception())}));
    }
  }
};

template <typename T>
asio::awaitable<void> fulfil(asio::awaitable<T> main, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(main));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_ && state_->finished(); }

  // Waits for the task's outcome; TaskFailed when it threw or was destroyed
  // unfinished. The value is handed out once. Cancelling join() (e.g. by
  // timeout()) leaves the task running and its result for a later join().
  asio::awaitable<std::expected<T, TaskFailed>> join() const { return detail::await_result(state_); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on a strand of `executor`. `name` appears in the log line of
// an escaping exception.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task, std::string name = "task") {
  auto state = std::make_shared<detail::JoinState<T>>();
  asio::co_spawn(asio::make_strand(executor), detail::run_task(std::move(task), state, std::move(name)),
                 asio::detached);
  return JoinHandle<T>(std::move(state));
}

// Runs `fn` on the blocking pool of the calling coroutine's Runtime (on a
// fallback pool when the coroutine runs outside any Runtime) and resumes with
// its result, or TaskFailed when it threw or was dropped before it ran.
// Cancelling the wait does not stop `fn`; its result is then discarded.
template <typename F>
auto spawn_blocking(F fn) -> asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailed>> {
  using R = std::invoke_result_t<F&>;
  auto pool = detail::blocking_executor_for(co_await asio::this_coro::executor);
  auto state = std::make_shared<detail::JoinState<R>>();
  asio::post(pool, detail::BlockingJob<R, F>(std::move(fn), state));
  co_return co_await detail::await_result(state);
}

// As spawn_blocking, on a separate pool for jobs that may take long and come
// in numbers (process lookups that sleep between attempts): however many of
// them queue up, they never hold a thread that the short blocking jobs (file
// writes, device calls) wait for.
template <typename F>
auto spawn_slow(F fn) -> asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailed>> {
  using R = std::invoke_result_t<F&>;
  auto pool = detail::slow_executor_for(co_await asio::this_coro::executor);
  auto state = std::make_shared<detail::JoinState<R>>();
  asio::post(pool, detail::BlockingJob<R, F>(std::move(fn), state));
  co_return co_await detail::await_result(state);
}

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: the number of processors online
  std::size_t blocking_threads = 8;
  std::size_t slow_threads = 4;  // spawn_slow's pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() noexcept { return io_; }
  // Work that a worker thread hands on (a strand running its next handler, a
  // coroutine resumed by a post) is marked as a continuation of what that
  // thread runs: it waits in the thread's own queue instead of waking
  // another worker, which on a quiet daemon was most of its wake-ups. From
  // any other thread it is queued and wakes a worker as usual.
  asio::any_io_executor executor() noexcept {
    return asio::prefer(io_.get_executor(), asio::execution::relationship.continuation);
  }
  std::size_t worker_threads() const noexcept { return workers_.size(); }

  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task, std::string name = "task") {
    return kestrella_async::spawn(executor(), std::move(task), std::move(name));
  }

  // Runs `main` to completion on the runtime and returns its value; blocks the
  // calling thread, which must not be one of the runtime's own.
  template <typename T>
  T block_on(asio::awaitable<T> main) {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    asio::co_spawn(asio::make_strand(executor()), detail::fulfil(std::move(main), std::move(promise)), asio::detached);
    return future.get();
  }

  // Stops both thread sets and joins them. Idempotent.
  void shutdown();

 private:
  // Declared first, destroyed last: the blocking pool's leftovers complete
  // into it.
  asio::io_context io_;
  asio::io_context blocking_;
  asio::io_context slow_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> slow_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blockers_;
  std::vector<std::thread> slow_threads_;
};

}  // namespace kestrella_async
