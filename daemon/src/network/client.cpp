#include "kestrella_daemon/network/client.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrella_async/continuation.hpp"
#include "kestrella_async/mutex.hpp"
#include "kestrella_async/notify.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_core/response.hpp"
#include "kestrella_daemon/app_state.hpp"
#include "kestrella_daemon/audio_server.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/json_writer.hpp"
#include "kestrella_daemon/network/lag.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/network/server.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/untrusted.hpp"

namespace kestrella_daemon::network::client {

namespace {

using kestrella_core::Response;
using kestrella_driver_protocol::DriverMessage;
using notifications::ClientNotification;
using notifications::DriverNotification;
using request::Request;
namespace json = kestrella_core::json;

auto client_log() { return kestrella_logging::logger("kestrella_daemon::network::client"); }

// Replies with more top-level entries than this are converted to text away
// from the runtime's threads.
constexpr std::size_t LARGE_REPLY_ENTRIES = 1000;

// Run on the pool's thread after a large conversion
// (notifications::give_back_freed_memory): each of the pool's threads
// allocates from a heap of its own, which kept the memory of every large
// tree it had built and freed (the daemon stayed at 360 MiB after a flood
// instead of 90).
using notifications::give_back_freed_memory;

// The reading side of a connection. Its buffer outlives each next_line()
// call, so a call that is cancelled (because a push won the race) loses no
// byte that was already read.
class LineReader {
 public:
  explicit LineReader(Stream& stream) : stream_(stream) {}

  // A line, none at the end of the stream, or the error that ends it.
  // Cancelled (a push came first), it ends quietly with nothing consumed.
  using Outcome = std::expected<std::optional<std::string>, LineError>;
  asio::awaitable<kestrella_async::OrCancelled<Outcome>> next_line() {
    for (;;) {
      if (auto line = framer_.next()) {
        if (!*line) co_return kestrella_async::OrCancelled<Outcome>{Outcome(std::unexpected(std::move(line->error())))};
        co_return kestrella_async::OrCancelled<Outcome>{Outcome(std::optional<std::string>(std::move(**line)))};
      }
      if (framer_.ended() || failed_)
        co_return kestrella_async::OrCancelled<Outcome>{Outcome(std::optional<std::string>{})};
      std::error_code ec;
      const std::size_t n = co_await stream_.async_read_some(
          asio::buffer(chunk_), kestrella_async::as_continuation(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec == asio::error::operation_aborted) co_return kestrella_async::OrCancelled<Outcome>{};
      if (ec == asio::error::eof) {
        framer_.finish();
        continue;
      }
      if (ec) {
        failed_ = true;
        co_return kestrella_async::OrCancelled<Outcome>{Outcome(std::unexpected(LineError{LineErrorKind::Io, ec}))};
      }
      framer_.feed(std::string_view(chunk_.data(), n));
    }
  }

 private:
  Stream& stream_;
  LineFramer framer_;
  std::array<char, READ_BUFFER_SIZE> chunk_{};
  bool failed_ = false;
};

// The connection that acts as the plug-in. One at a time: a newer
// connection of the audio server takes the role over and the older one is
// ended. The plug-in reconnects when its link went quiet (the daemon was
// stopped, or busy with its last message), and the old connection may only
// notice it is gone once that message is done; refusing the new one until
// then left the daemon deaf to the plug-in for as long.
struct DriverRoleHold {
  // Set (and the signal given) once a newer connection took the role.
  std::atomic<bool> replaced{false};
  kestrella_async::Notify replaced_signal;
  // The socket, shut down on a takeover. Valid while the hold is the
  // current one: a connection gives the role back before its socket is
  // closed.
  int fd = -1;
};

class DriverRole {
 public:
  std::shared_ptr<DriverRoleHold> take(int fd, std::int32_t pid) {
    auto hold = std::make_shared<DriverRoleHold>();
    hold->fd = fd;
    std::lock_guard lock(mutex_);
    if (current_) {
      client_log()->warn("Plug-in connection from pid {} takes over from the previous one, which is ended", pid);
      current_->replaced.store(true);
      // Ends its reads and writes at once, also those the connection is
      // waiting in; the socket itself stays its owner's to close.
      ::shutdown(current_->fd, SHUT_RDWR);
      current_->replaced_signal.notify_one();
    }
    current_ = hold;
    return hold;
  }

  // Only the current holder gives the role back: an ended connection's late
  // release leaves its successor's role alone.
  void release(const std::shared_ptr<DriverRoleHold>& hold) {
    std::lock_guard lock(mutex_);
    if (current_ == hold) current_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<DriverRoleHold> current_;
};

DriverRole& driver_role() {
  static DriverRole role;
  return role;
}

// Gives this connection the plug-in's role, or the refusal text: only the
// audio server's process may register as the plug-in (anyone else would
// receive the user's app pids and could mute them).
std::expected<std::shared_ptr<DriverRoleHold>, std::string> take_driver_role(Stream& stream) {
  const auto peer = server::peer_credentials(stream.native_handle());
  const uid_t audio_server_uid = audio_server::audio_server_user().uid;
  if (!peer || !audio_server::may_act_as_plugin(peer->uid, peer->pid, audio_server_uid)) {
    // Reported at most once a minute: a client repeating the attempt must
    // not fill the disk through the log.
    static std::atomic<std::int64_t> last_report{std::numeric_limits<std::int64_t>::min()};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t last = last_report.load();
    if ((last == std::numeric_limits<std::int64_t>::min() || now - last >= 60) &&
        last_report.compare_exchange_strong(last, now)) {
      client_log()->warn("Refused plug-in messages from uid {} (pid {}): not the audio server", peer ? peer->uid : 0,
                         peer ? peer->pid : 0);
    }
    return std::unexpected(std::string("Only the audio server may act as the driver"));
  }
  return driver_role().take(stream.native_handle(), peer->pid);
}

// Gives the role back when the plug-in's connection ends.
struct DriverRoleRelease {
  const std::shared_ptr<DriverRoleHold>& hold;
  ~DriverRoleRelease() {
    if (hold) driver_role().release(hold);
  }
};

// The plug-in's message being handled. Its reply is written when it is done;
// meanwhile no further line is read (replies keep the order of the
// messages) and no push is written (the plug-in takes what comes before a
// reply for something else), but keepalives are: the plug-in drops a link
// that says nothing for a few seconds, and some messages wait long for
// per-process lookups.
using DriverAnswer = kestrella_async::JoinHandle<Response>;

// Owns its copy of the context: a connection that ends first (taken over,
// or the plug-in gone) leaves it to finish, and its reply is dropped.
asio::awaitable<Response> answer_driver_message(DriverMessage message, ServerContext context) {
  auto handled = co_await driver_handler::handle_driver_message(std::move(message), context);
  co_return handled ? Response::ok(handled->to_value()) : Response::err(handled.error().message);
}

// Why a connection ended with an error, for the log line.
using EndError = std::string;

// Large pushes are converted one at a time: the connections that want the
// same one wait for the first conversion instead of making their own.
kestrella_async::Mutex<>& large_conversion() {
  static kestrella_async::Mutex<> lock;
  return lock;
}

asio::awaitable<std::expected<void, EndError>> write_push(Stream& writer,
                                                          const std::shared_ptr<const ClientNotification>& push) {
  auto written = co_await write_client_notification(writer, push);
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, EndError>{};
}

asio::awaitable<std::expected<void, EndError>> write_driver_push(Stream& writer, const DriverNotification& push) {
  auto written = co_await driver_handler::write_driver_notification(writer, push);
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, EndError>{};
}

// What the connection does with one outcome of the line reader: nothing
// more to do (continue), the stream ended (stop quietly) or an error.
enum class LineStep { Continue, EndOfStream };

// A connection's kind, the plug-in's role once it has it, and the plug-in's
// message being handled.
struct Connection {
  ConnectionKind kind;
  std::shared_ptr<DriverRoleHold> role;
  std::optional<DriverAnswer> in_flight;
};

void upgrade_to_driver(ConnectionKind& kind, Stream& stream, const ServerContext& context);
asio::awaitable<std::expected<void, std::error_code>> answer_line(Classified classified, Stream& writer,
                                                                  const ServerContext& context);
asio::awaitable<std::expected<void, std::error_code>> write_reply(Stream& writer, Response response);

asio::awaitable<std::expected<LineStep, EndError>> serve_line(std::expected<std::optional<std::string>, LineError> read,
                                                              Connection& connection, Stream& writer,
                                                              const ServerContext& context) {
  if (!read) {
    if (read.error().kind == LineErrorKind::TooLong) {
      // Answer once, then close: the rest of the line is never read.
      (void)co_await json_writer::write_json_line(writer, Response::err(read.error().message()));
    }
    co_return std::unexpected(read.error().message());
  }
  if (!*read) co_return LineStep::EndOfStream;
  const std::string_view line = trim_line(**read);
  if (line.empty()) co_return LineStep::Continue;
  auto logger = client_log();
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("Daemon received message: {}", kestrella_logging::untrusted(line));
  }
  Classified classified = classify_line(line);
  if (auto* driver_line = std::get_if<DriverLine>(&classified)) {
    if (logger->should_log(spdlog::level::debug)) {
      logger->debug("Parsed as DriverMessage: {}", driver_line->message.debug_name());
    }
    if (std::holds_alternative<ClientKind>(connection.kind)) {
      auto taken = take_driver_role(writer);
      if (!taken) {
        auto written = co_await json_writer::write_json_line(writer, Response::err(std::move(taken.error())));
        if (!written) co_return std::unexpected(written.error().message());
        co_return LineStep::Continue;
      }
      connection.role = std::move(*taken);
      upgrade_to_driver(connection.kind, writer, context);
    }
    connection.in_flight =
        kestrella_async::spawn(driver_handler::pool_of(writer.get_executor()),
                               answer_driver_message(std::move(driver_line->message), context), "driver_message");
    co_return LineStep::Continue;
  }
  auto handled = co_await answer_line(std::move(classified), writer, context);
  if (!handled) co_return std::unexpected(handled.error().message());
  co_return LineStep::Continue;
}

// Waits for the plug-in's message being handled, writing keepalives
// meanwhile, then writes its reply. Ends (quietly) when a newer connection
// took the role over.
asio::awaitable<std::expected<LineStep, EndError>> finish_driver_message(Connection& connection, Stream& stream) {
  auto& driver = std::get<DriverKind>(connection.kind);
  auto& hold = *connection.role;
  for (;;) {
    if (hold.replaced.load()) co_return LineStep::EndOfStream;
    auto waits = kestrella_async::select_or_cancelled(driver.keepalive_interval.tick_or_cancelled(),
                                                      hold.replaced_signal.notified());
    auto selected = co_await kestrella_async::select(connection.in_flight->join(), std::move(waits));
    if (selected.second) {
      auto& [keepalive, replaced] = *selected.second;
      if (replaced) co_return LineStep::EndOfStream;
      if (keepalive) {
        if (auto written = co_await write_driver_push(stream, DriverNotification{DriverNotification::Keepalive{}});
            !written) {
          co_return std::unexpected(written.error());
        }
      }
    }
    if (selected.first) {
      connection.in_flight.reset();
      auto answered = std::move(*selected.first);
      Response response = answered ? std::move(*answered) : Response::err(answered.error().message);
      if (hold.replaced.load()) co_return LineStep::EndOfStream;
      auto written = co_await write_reply(stream, std::move(response));
      if (!written) co_return std::unexpected(written.error().message());
      co_return LineStep::Continue;
    }
  }
}

asio::awaitable<std::expected<void, EndError>> serve(Stream& stream, const ServerContext& context) {
  Connection connection{ClientKind{context.notify.client_tx.subscribe()}, nullptr, std::nullopt};
  const DriverRoleRelease release_role{connection.role};
  auto& kind = connection.kind;

  auto full_state = co_await app_state::connect_snapshot(context.state);
  const auto snapshot =
      std::make_shared<const ClientNotification>(ClientNotification::FullStateSnapshot{std::move(full_state)});
  if (auto written = co_await write_push(stream, snapshot); !written) co_return written;
  client_log()->debug("Sent FullStateSnapshot to new client on connect");
  // A client that connects while the audio server does not answer learns it
  // at once, not only at the next change.
  if (const auto& link = *context.state.audio_server; !link.responding()) {
    // How long the call has waited by now, not when the stall was noticed.
    const auto waited = link.waiting(state::shared::AudioServerLink::Clock::now());
    const std::uint64_t stalled_ms =
        waited ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*waited).count())
               : link.stalled_ms();
    const auto status = std::make_shared<const ClientNotification>(
        ClientNotification::AudioSystemStatusChanged{false, std::max(stalled_ms, link.stalled_ms())});
    if (auto written = co_await write_push(stream, status); !written) co_return written;
  }

  LineReader reader(stream);
  for (;;) {
    if (auto* client = std::get_if<ClientKind>(&kind)) {
      auto selected = co_await kestrella_async::select(reader.next_line(), forward_notifications(client->client_rx));
      if (selected.second) {
        if (!*selected.second) co_return std::unexpected(selected.second->error().message);
        if (auto written = co_await write_push(stream, **selected.second); !written) co_return written;
      }
      if (selected.first) {
        auto step = co_await serve_line(std::move(*selected.first), connection, stream, context);
        if (!step) co_return std::unexpected(step.error());
        if (*step == LineStep::EndOfStream) co_return std::expected<void, EndError>{};
      }
      continue;
    }

    if (connection.role->replaced.load()) {
      client_log()->info("Previous plug-in connection ended: a newer one took over");
      co_return std::expected<void, EndError>{};
    }
    if (connection.in_flight) {
      // Its only end of stream is a takeover, which the check above says.
      auto step = co_await finish_driver_message(connection, stream);
      if (!step) co_return std::unexpected(step.error());
      continue;
    }

    auto& driver = std::get<DriverKind>(kind);
    // The inner selects end quietly when a line wins: two lines a second
    // come from the plug-in, and each would otherwise cost a thrown
    // exception per cancelled branch.
    auto ticks = kestrella_async::select_or_cancelled(driver.keepalive_interval.tick_or_cancelled(),
                                                      driver.diagnostics_interval.tick_or_cancelled());
    auto driver_side = kestrella_async::select_or_cancelled(driver.driver_rx.recv_or_cancelled(), std::move(ticks));
    auto pushes = kestrella_async::select_or_cancelled(forward_notifications(driver.client_rx), std::move(driver_side));
    auto selected = co_await kestrella_async::select(reader.next_line(), std::move(pushes));

    if (selected.second) {
      auto& [client_push, driver_branch] = *selected.second;
      if (client_push) {
        if (!*client_push) co_return std::unexpected(client_push->error().message);
        if (auto written = co_await write_push(stream, **client_push); !written) co_return written;
      }
      if (driver_branch) {
        auto& [driver_push, tick] = *driver_branch;
        if (driver_push) {
          if (*driver_push) {
            if (auto written = co_await write_driver_push(stream, **driver_push); !written) co_return written;
          } else if (const auto* lagged = std::get_if<kestrella_async::Lagged>(&driver_push->error())) {
            lag::handle_broadcast_lag("Driver", lagged->skipped);
            // The reset stands for everything sent so far: going on from the
            // oldest message still held would leave the connection exactly a
            // channel behind, lagging (and reset) again at every send.
            driver.driver_rx = driver.driver_rx.resubscribe();
            if (auto written = co_await write_driver_push(stream, notifications::driver_all_settings_reset());
                !written) {
              co_return written;
            }
          } else {
            co_return std::unexpected(EndError("Driver notification channel closed"));
          }
        }
        if (tick) {
          auto& [keepalive, diagnostics] = *tick;
          if (keepalive) {
            if (auto written = co_await write_driver_push(stream, DriverNotification{DriverNotification::Keepalive{}});
                !written) {
              co_return written;
            }
          }
          if (diagnostics) {
            if (auto written =
                    co_await write_driver_push(stream, DriverNotification{DriverNotification::RequestDiagnostics{}});
                !written) {
              co_return written;
            }
            client_log()->debug("Requested diagnostics from driver");
          }
        }
      }
    }
    if (selected.first) {
      // Lines the old plug-in connection still had buffered are not its
      // to act on once a newer connection holds the role.
      if (connection.role->replaced.load()) continue;
      auto step = co_await serve_line(std::move(*selected.first), connection, stream, context);
      if (!step) co_return std::unexpected(step.error());
      if (*step == LineStep::EndOfStream) co_return std::expected<void, EndError>{};
    }
  }
}

// Switches the connection to the plug-in's: new subscriptions to both
// channels (pushes queued for the old client subscription are dropped) and
// the two timers, first ticks one period from now.
void upgrade_to_driver(ConnectionKind& kind, Stream& stream, const ServerContext& context) {
  kestrella_async::Interval keepalive(stream.get_executor(), KEEPALIVE_PERIOD);
  keepalive.reset();
  kestrella_async::Interval diagnostics(stream.get_executor(), DIAGNOSTICS_PERIOD);
  diagnostics.reset();
  auto driver_rx = context.notify.driver_tx.subscribe();
  auto client_rx = context.notify.client_tx.subscribe();
  kind.emplace<DriverKind>(
      DriverKind{std::move(keepalive), std::move(diagnostics), std::move(driver_rx), std::move(client_rx)});
  client_log()->debug("Client upgraded to driver type");
}

}  // namespace

asio::awaitable<std::expected<void, std::error_code>> write_client_notification(
    Stream& writer, const std::shared_ptr<const ClientNotification>& notification) {
  auto text = notifications::push_text(notification);
  if (!text && notifications::lists_every_app(*notification)) {
    auto converting = co_await large_conversion().lock();
    text = notifications::push_text(notification);
    if (!text) {
      // Converted on the pool for blocking jobs: the runtime's threads go on
      // serving replies meanwhile.
      auto convert = [notification]() { return notifications::convert_large_push(*notification); };
      auto converted = co_await kestrella_async::spawn_blocking(std::move(convert));
      text = converted ? std::move(*converted) : std::make_shared<const std::string>(notification->to_json());
      notifications::keep_push_text(notification, text);
    }
  }
  if (!text) {
    text = std::make_shared<const std::string>(notification->to_json());
    notifications::keep_push_text(notification, text);
  }
  auto written = co_await json_writer::write_line(writer, *text);
  if (!written) co_return written;
  auto logger = client_log();
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("Sent push notification to client: {}", notification->debug_name());
  }
  co_return written;
}

asio::awaitable<kestrella_async::OrCancelled<ForwardedPush>> forward_notifications(
    notifications::ClientNotificationReceiver& client_rx) {
  using Result = kestrella_async::OrCancelled<ForwardedPush>;
  auto taken = co_await client_rx.recv_shared_or_cancelled();
  if (!taken.value) co_return Result{};
  auto& received = *taken.value;
  if (received) co_return Result{ForwardedPush(std::move(*received))};
  if (const auto* lagged = std::get_if<kestrella_async::Lagged>(&received.error())) {
    lag::handle_broadcast_lag("Client", lagged->skipped);
    // The reset stands for everything sent so far (the client reads the
    // whole state again); see the plug-in's channel in serve().
    client_rx = client_rx.resubscribe();
    static const auto reset = std::make_shared<const ClientNotification>(ClientNotification::AllSettingsReset{});
    co_return Result{ForwardedPush(reset)};
  }
  co_return Result{ForwardedPush(std::unexpected(Error::msg("Client notification channel closed")))};
}

// The peer closed its end entirely (not a half-close after its last
// request): lines still buffered here were sent by a client that is gone.
static bool peer_has_gone(Stream& stream) {
  pollfd entry{stream.native_handle(), POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

namespace {

// Answers one line that is not the plug-in's.
asio::awaitable<std::expected<void, std::error_code>> answer_line(Classified classified, Stream& writer,
                                                                  const ServerContext& context) {
  auto logger = client_log();
  Response response = Response::err("");
  if (auto* request_line = std::get_if<RequestLine>(&classified)) {
    logger->debug("Attempting to parse as CLI message");
    logger->debug("Parsed as CLI Request: {}", request_line->request.debug_name());
    if (peer_has_gone(writer)) {
      // The client gave up waiting (a request it timed out while this
      // process was stopped) and closed: applying it now would change
      // what the user no longer expects, and nobody reads the reply.
      logger->info("Dropping a request whose client has closed the connection: {}", request_line->request.debug_name());
      co_return std::expected<void, std::error_code>{};
    }
    auto handled = co_await client_handler::handle_client_request(std::move(request_line->request), context);
    if (handled && handled->line) co_return co_await json_writer::write_line(writer, *handled->line);
    response = handled ? Response::ok(std::move(handled->data)) : Response::err(std::move(handled.error().message));
  } else if (auto* invalid = std::get_if<InvalidLine>(&classified)) {
    logger->debug("Attempting to parse as CLI message");
    response = Response::err(std::move(invalid->reply_message));
  }
  co_return co_await write_reply(writer, std::move(response));
}

asio::awaitable<std::expected<void, std::error_code>> write_reply(Stream& writer, Response response) {
  if (const auto* ok = std::get_if<Response::Ok>(&response.value); ok && ok->data.size() > LARGE_REPLY_ENTRIES) {
    // A reply listing many entries ("list" while a flood of pids is
    // tracked) is converted on the pool for blocking jobs, not on the
    // runtime's threads that serve every other connection.
    auto convert = [response = std::move(response)]() mutable {
      std::string text = response.to_json();
      response = Response::err("");
      give_back_freed_memory();
      return text;
    };
    auto text = co_await kestrella_async::spawn_blocking(std::move(convert));
    if (!text) co_return co_await json_writer::write_json_line(writer, Response::err(text.error().message));
    co_return co_await json_writer::write_line(writer, *text);
  }
  co_return co_await json_writer::write_json_line(writer, response);
}

}  // namespace

asio::awaitable<void> run_client_connection(Stream stream, ServerContext context,
                                            std::optional<kestrella_async::Semaphore::Permit> slot) {
  auto ended = co_await serve(stream, context);
  if (!ended) client_log()->error("client error: {}", ended.error());
  std::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
  stream.close(ignored);
  slot.reset();
}

}  // namespace kestrella_daemon::network::client
