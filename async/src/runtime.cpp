/*
 * Provides three groups of threads, each group driving its own io_context: one for coroutines, two
 * for blocking and slow jobs. The constructor registers the executors of the two job contexts as a
 * service in the main one, and the lookup functions find them again from an executor of that
 * context. Work guards keep the threads running while idle, until shutdown() stops the contexts
 * and joins them. An exception that escapes a handler is logged and its thread carries on.
 */
#include "kestrella_async/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <asio/thread_pool.hpp>

#include "kestrella_logging/logger.hpp"

namespace kestrella_async {

namespace {

const auto& log() {
  // Looked up on the first call rather than during static initialisation, then kept for the life
  // of the process.
  static const auto logger = kestrella_logging::logger("kestrella_async");
  return logger;
}

// Registered in a Runtime's io_context: where its blocking jobs go.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& context) : asio::execution_context::service(context) {}
  // Set once, before any thread of the Runtime starts.
  void set_pools(asio::any_io_executor pool, asio::any_io_executor slow) {
    pool_ = std::move(pool);
    slow_ = std::move(slow);
  }
  const asio::any_io_executor& pool() const { return pool_; }
  const asio::any_io_executor& slow() const { return slow_; }

 private:
  // Nothing to drop: the service holds executors, not pending handlers.
  void shutdown() override {}
  asio::any_io_executor pool_;
  asio::any_io_executor slow_;
};

asio::execution_context::id BlockingPool::id;

void run_context(asio::io_context& io, const char* thread_name) {
  pthread_setname_np(pthread_self(), thread_name);
  // An exception thrown by a handler leaves run(), which may be called again without a restart. A
  // normal return means the context was stopped or ran out of work, so the thread ends.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log()->error("Unhandled exception on thread {}: {}", thread_name, detail::describe(std::current_exception()));
    }
  }
}

}  // namespace

namespace {

std::size_t processors_online() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf() returns -1 when it cannot tell; one processor is assumed then.
  return online > 0 ? static_cast<std::size_t>(online) : std::size_t{1};
}

std::size_t worker_count(const RuntimeOptions& options) {
  return options.worker_threads != 0 ? options.worker_threads : processors_online();
}

}  // namespace

std::expected<std::size_t, std::string> default_worker_threads() {
  if (const char* text = std::getenv(std::string(kWorkerThreadsVariable).c_str()); text != nullptr) {
    const std::string_view value(text);
    std::size_t count = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    // The whole text must be digits: "8x" parses as 8 but stops before the x, so it is refused, as
    // are "-1", " 8", "0" and a number too large for size_t.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || count == 0) {
      return std::unexpected(std::string(kWorkerThreadsVariable) + " must be a positive whole number, got \"" +
                             std::string(value) + "\"");
    }
    return count;
  }
  return processors_online();
}

namespace detail {

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_task_failure(std::string_view name, std::string_view what) {
  log()->error("Task '{}' ended with an exception: {}", name, what);
}

asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // Asked first because use_service() would create a missing service, whose executors would be
  // empty.
  if (asio::has_service<BlockingPool>(context)) return asio::use_service<BlockingPool>(context).pool();
  // Outside a Runtime (tests driving a bare io_context): a small shared pool
  // that lives as long as the process.
  static asio::thread_pool* fallback = new asio::thread_pool(2);
  return fallback->get_executor();
}

asio::any_io_executor slow_executor_for(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<BlockingPool>(context)) return asio::use_service<BlockingPool>(context).slow();
  // A pool apart from the one in blocking_executor_for(), so slow jobs do not occupy the threads
  // that other blocking jobs need.
  static asio::thread_pool* fallback = new asio::thread_pool(2);
  return fallback->get_executor();
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : io_(static_cast<int>(worker_count(options))) {
  const std::size_t workers = worker_count(options);
  // Zero is raised to one, as jobs posted to a context without threads would never run.
  const std::size_t blockers = options.blocking_threads == 0 ? 1 : options.blocking_threads;
  const std::size_t slow = options.slow_threads == 0 ? 1 : options.slow_threads;
  // Must come before the threads start: the executors are read later without a lock.
  asio::use_service<BlockingPool>(io_).set_pools(blocking_.get_executor(), slow_.get_executor());
  // Without these guards run() would return as soon as a context had nothing to do, and its
  // threads would end.
  io_work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_.get_executor());
  slow_work_.emplace(slow_.get_executor());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { run_context(io_, "async-worker"); });
  blockers_.reserve(blockers);
  for (std::size_t i = 0; i < blockers; ++i)
    blockers_.emplace_back([this] { run_context(blocking_, "async-blocking"); });
  slow_threads_.reserve(slow);
  for (std::size_t i = 0; i < slow; ++i) slow_threads_.emplace_back([this] { run_context(slow_, "async-slow"); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  io_work_.reset();
  blocking_work_.reset();
  slow_work_.reset();
  // Dropping the guards alone would let run() go on until all pending work was done; stop() makes
  // it return without running the handlers still queued.
  io_.stop();
  blocking_.stop();
  slow_.stop();
  for (auto& thread : workers_) {
    // Makes a repeated call harmless, such as the destructor's after an explicit shutdown(). The
    // caller must not be one of these threads, since a thread cannot join itself.
    if (thread.joinable()) thread.join();
  }
  for (auto& thread : blockers_) {
    if (thread.joinable()) thread.join();
  }
  for (auto& thread : slow_threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace kestrella_async
