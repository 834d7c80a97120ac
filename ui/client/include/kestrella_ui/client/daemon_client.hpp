#pragma once
// DaemonClient: the interface's one connection to the daemon socket.
//
// Everything runs on the main thread. Each request is written as one JSON
// line and waits for its reply line; requests carry no identifier, so one
// request is in flight at a time and the others wait their turn (AsyncLock,
// first come first served). Every incoming line is sorted into a push
// (onNotificationReceived), the reply of the waiting request, or dropped.
//
//   DaemonClient client;                  // socket path: KESTRELLA_SOCKET_PATH or /tmp/kestrella.sock
//   client.onNotificationReceived = ...;  // pushes, from the moment the connection is ready
//   co_await client.connect();            // throws ConnectionError, DaemonError(connectionTimeout), CancellationError
//   Response r = co_await client.sendRequest(Request::Ping{});
//   auto apps = co_await client.list();
//
// Coroutines resume from the event loop, never inside the call that
// started them. A request waiting for its reply when the connection goes
// (disconnect(), failure, end of stream, an endless line) ends with
// DaemonError::notConnected, and the next request goes ahead.
//
// Only a socket served by this user's own uid is a daemon (a socket path in
// /tmp may be held by anyone): another peer fails the connect with
// PeerRefusedError naming its uid; a connect that fails on a path another
// user's file holds names that user (foreignPathOwner()). A daemon that stops answering is a lost
// connection: a request without its reply after the request time-out (5 s),
// a new connection silent for the connect time-out, or a connection silent
// for longer than two heartbeats and a half (25 s). Since replies carry no
// identifier, a reply that comes after its request gave up could only be
// paired with a later request, so the connection goes instead; lossReason()
// says why.

#include <QByteArray>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/app_records.hpp"
#include "kestrella_ui/client/client_notification.hpp"
#include "kestrella_ui/client/daemon_error.hpp"
#include "kestrella_ui/client/device_models.hpp"
#include "kestrella_ui/client/reply_framer.hpp"
#include "kestrella_ui/client/request.hpp"
#include "kestrella_ui/client/request_lock.hpp"
#include "kestrella_ui/client/response.hpp"

class QLocalSocket;
class QObject;
class QTimer;

namespace kestrella_ui {

namespace detail {
template <class T>
class OneShot;
}

class DaemonClient {
 public:
  // None: KESTRELLA_SOCKET_PATH when set (even empty), else "/tmp/kestrella.sock".
  explicit DaemonClient(std::optional<QString> socketPath = std::nullopt);
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  const QString& socketPath() const noexcept { return socketPath_; }
  // A connection object exists (connecting or connected).
  bool hasConnection() const noexcept { return connection_ != nullptr; }
  // The connection is ready and being read.
  bool isListening() const noexcept { return isListening_; }

  // Returns once the connection is ready; at once when a connection object
  // already exists. Throws ConnectionError (the socket's error text),
  // DaemonError::connectionTimeout after the time-out (5 s), or
  // CancellationError when disconnect() runs first.
  QCoro::Task<void> connect();
  // Tears the connection down; never fails. Calls onConnectionStatusChanged(false).
  void disconnect();

  // One request and its reply. "err" replies are returned, not thrown.
  // Throws DaemonError::notConnected, JsonError (request not writable, reply
  // not a Response), ConnectionError (the write failed).
  QCoro::Task<Response> sendRequest(Request request);
  QCoro::Task<Response> send(Request request) { return sendRequest(std::move(request)); }

  // One raw line, sent through the request lock like any request; returns
  // its single reply. Text that is empty after trimming or holds a line
  // feed is refused with DaemonError::invalidResponse (the daemon would
  // answer it with no line, or several).
  QCoro::Task<Response> sendRaw(QString text);

  std::function<void(const ClientNotification&)> onNotificationReceived;
  // true when a connection becomes ready; false when a ready connection is
  // lost and at disconnect(). A connect that fails (refused, no socket
  // file, time-out) only throws to its caller.
  std::function<void(bool)> onConnectionStatusChanged;
  // Why the last connection was given up by the client itself (the daemon
  // not responding, a flood of over-long lines); none after a connect, a
  // disconnect() or an ordinary loss.
  const std::optional<std::string>& lossReason() const noexcept { return lossReason_; }
  // The uid and pid of the other user's process that served the socket
  // when the last connect was refused for that.
  struct Peer {
    unsigned uid = 0;
    int pid = 0;
  };
  const std::optional<Peer>& refusedPeer() const noexcept { return refusedPeer_; }
  // Who holds the socket path when the last connect failed and what stands
  // there (a socket nobody serves, a file) belongs to another user: our
  // daemon cannot take the path over until that user or root frees it.
  struct PathOwner {
    unsigned uid = 0;
    // The owner's login name; empty when the user database has none.
    std::string name;
  };
  const std::optional<PathOwner>& foreignPathOwner() const noexcept { return foreignPathOwner_; }
  // The last connection ended because the daemon closed it before writing
  // a byte: what a daemon does with a connection beyond its cap. False
  // again at the next connect.
  bool closedUnheard() const noexcept { return closedUnheard_; }
  // The last connection was given up because the daemon said nothing: the
  // connect itself timed out, or the daemon accepted and then stayed
  // silent past a time-out. What a process that holds the socket but does
  // not run (stopped, hung) looks like; a refusal or a close is not this.
  // False again at the next connect.
  bool peerSilent() const noexcept { return peerSilent_; }
  // Called with each reply just before its request is woken: a consumer
  // that holds pushes back can queue their handling first, so a push that
  // came before a reply is handled before the reply's requester goes on.
  std::function<void()> onBeforeReply;
  // The connection is ready: requests go out at once (while it is still
  // being made they wait for it).
  bool isReady() const noexcept { return isReady_; }

  // --- Typed commands (each sends one Request) ---
  // Errors: those of sendRequest; DaemonError::serverError with the
  // daemon's message for an "err" reply; DaemonError::invalidResponse for
  // reply data without what the command reads. Commands that return
  // nothing fail with serverError("The daemon could not complete <command>")
  // when the daemon answers ok with {"success": false}; disableKestrella and
  // setSampleRate say what was refused.
  QCoro::Task<void> remove(std::uint32_t pid);
  QCoro::Task<std::map<std::uint32_t, AppInfo>> list();
  QCoro::Task<void> resetKestrellas();
  QCoro::Task<void> clearAppHistory();
  QCoro::Task<void> resetDeviceSettings();
  QCoro::Task<void> clearKnownDevices();
  QCoro::Task<std::vector<AudioDevice>> listDevices();
  QCoro::Task<std::optional<std::string>> getOutputDevice();
  QCoro::Task<void> setOutputDevice(std::string deviceUid);
  QCoro::Task<bool> getAutoManageOutputDevice();
  QCoro::Task<void> setAutoManageOutputDevice(bool enabled);
  QCoro::Task<void> setKestrellaAsSystemDefault();
  QCoro::Task<void> disableKestrella();
  QCoro::Task<bool> isKestrellaSystemDefault();
  // The daemon's dump, indented, keys sorted at every level.
  QCoro::Task<std::string> diagnostics();
  QCoro::Task<DeviceSwitchingStrategy> getDeviceSwitchingStrategy();
  QCoro::Task<void> setDeviceSwitchingStrategy(DeviceSwitchingStrategy strategy);
  QCoro::Task<std::uint64_t> getBluetoothGracePeriod();
  QCoro::Task<void> setBluetoothGracePeriod(std::uint64_t seconds);
  QCoro::Task<bool> getAllowVirtualDevices();
  QCoro::Task<void> setAllowVirtualDevices(bool enabled);
  QCoro::Task<bool> getNativeSampleRate();
  QCoro::Task<void> setNativeSampleRate(bool enabled);
  QCoro::Task<std::uint32_t> getSampleRate();
  QCoro::Task<void> setSampleRate(std::uint32_t sampleRate);
  QCoro::Task<std::vector<KnownDevice>> getKnownDevices();
  // None (not an error) when the reply lacks "mute" or "pid"; a missing
  // gain reads as 1.0.
  QCoro::Task<std::optional<std::pair<std::uint32_t, AppSettings>>> set(std::uint32_t pid,
                                                                        std::optional<float> gain = std::nullopt,
                                                                        std::optional<bool> mute = std::nullopt,
                                                                        std::optional<bool> pinned = std::nullopt,
                                                                        std::optional<bool> ignored = std::nullopt);
  struct MasterVolume {
    float volume = 0.0f;
    bool mute = false;
    bool operator==(const MasterVolume&) const = default;
  };
  QCoro::Task<MasterVolume> getMasterVolume();
  QCoro::Task<void> setMasterVolume(float volume);
  QCoro::Task<void> setMasterMute(bool mute);

  // Reply-data readers behind the commands, usable on their own.
  static std::map<std::uint32_t, AppInfo> readList(const AnyJSONValue& data);
  static std::optional<KnownDevice> parseKnownDevice(const JsonValue& dict);

  // The connect time-out (5 s); tests shorten it. A new connection must
  // also say something (the daemon's snapshot) within it.
  void setConnectTimeout(std::chrono::milliseconds timeout) noexcept { connectTimeout_ = timeout; }
  // How long a request waits for its reply (5 s).
  void setRequestTimeout(std::chrono::milliseconds timeout) noexcept { requestTimeout_ = timeout; }
  // How long a connection may stay silent once the daemon has spoken (25 s:
  // the daemon's heartbeat comes every 10 s).
  void setSilenceTimeout(std::chrono::milliseconds timeout) noexcept { silenceTimeout_ = timeout; }
  // The daemon said that a call of its own waits on the audio system: its
  // replies and heartbeats may come late, and a late one is no sign of a
  // hung daemon. While set, a request waits six times its time-out and the
  // connection may stay silent three times as long before it is given up
  // (a silence already under way counts at the new pace).
  void setExpectSlowReplies(bool slow);
  bool expectsSlowReplies() const noexcept { return slowReplies_; }

 private:
  struct ReplyLine;
  // `refusal`: the error text for an ok reply with {"success": false}
  // (empty: "The daemon could not complete <command>").
  QCoro::Task<void> sendVoid(Request request, std::string refusal = {});
  QCoro::Task<JsonValue> sendForObject(Request request);
  QCoro::Task<Response> exchange(QByteArray line);

  void handleReady(std::uint64_t generation);
  void handleFailed(std::uint64_t generation, const QString& error);
  void handleEndOfStream(std::uint64_t generation);
  void handleConnectTimeout(std::uint64_t generation);
  void readAvailable(std::uint64_t generation);
  void dispatchMessage(std::string_view line);
  // Clears the connection and ends the waiting request with `error`
  // (notConnected by default), and every request waiting for readiness.
  void clearConnection(const DaemonError& error = DaemonError::notConnected());
  // The client gives the connection up itself: logged, remembered as the
  // loss reason, the waiting request failed with `error`, the status
  // reported (or the connect failed when it was still being made).
  void loseConnection(const std::string& reason, const DaemonError& error);
  void armSilenceTimer();
  void setStatus(bool connected);
  std::optional<std::string> checkPeer();

  QString socketPath_;
  std::unique_ptr<QObject> context_;
  QLocalSocket* connection_ = nullptr;
  std::uint64_t generation_ = 0;
  bool isListening_ = false;
  detail::OneShot<kestrella_core::json::Result<kestrella_core::json::Value>>* pendingResponse_ = nullptr;
  detail::OneShot<bool>* connectContinuation_ = nullptr;
  AsyncLock requestLock_;
  ReplyFramer framer_;
  QTimer* connectTimer_ = nullptr;
  QTimer* requestTimer_ = nullptr;
  QTimer* silenceTimer_ = nullptr;
  std::chrono::milliseconds connectTimeout_{5000};
  std::chrono::milliseconds requestTimeout_{5000};
  std::chrono::milliseconds silenceTimeout_{25000};
  bool isReady_ = false;
  // Requests made while the connection is still being made.
  std::vector<detail::OneShot<bool>*> readyWaiters_;
  // The daemon has written something on this connection.
  bool heardFromDaemon_ = false;
  // Since the last bytes from the daemon (or the connection's start).
  QElapsedTimer lastHeard_;
  // When the daemon was last heard, kept after a connection given up for
  // its silence until it is heard again (or refuses, or closes).
  std::optional<std::chrono::steady_clock::time_point> silentSince_;
  std::optional<std::string> lossReason_;
  std::optional<Peer> refusedPeer_;
  std::optional<PathOwner> foreignPathOwner_;
  bool closedUnheard_ = false;
  bool peerSilent_ = false;
  bool slowReplies_ = false;
  std::chrono::milliseconds requestWait() const { return slowReplies_ ? requestTimeout_ * 6 : requestTimeout_; }
  std::chrono::milliseconds silenceWait() const { return slowReplies_ ? silenceTimeout_ * 3 : silenceTimeout_; }
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrella_ui
