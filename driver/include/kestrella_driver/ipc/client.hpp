#pragma once
// The plug-in's client of the daemon socket. Creating it never blocks: a
// background connection thread connects, registers, fills the settings cache,
// publishes the write stream and then follows the daemon's pushes, and
// reconnects after every loss. An activity reporter thread tells the daemon
// which processes play. The senders below never wait: when the write stream
// is absent the message is dropped, and when it is busy too, except for a
// stream's start or stop, which is held for the next sender.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/lockfree/queue.hpp>

#include "kestrella_core/version.hpp"
#include "kestrella_driver/ipc/cache.hpp"
#include "kestrella_driver/ipc/transport.hpp"
#include "kestrella_driver/plugin/state/daemon_link.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_driver::ipc::client {

inline constexpr const char* DRIVER_NAME = "KestrellaDriver";
inline constexpr const char* DRIVER_VERSION = kestrella_core::VERSION;

// Timings of the link. The defaults are the product's; tests shorten them.
struct LinkConfig {
  // Socket read and write time-out: this long without a line from the daemon
  // counts as a lost connection.
  std::chrono::milliseconds io_timeout{5000};
  // Period of the activity reporter.
  std::chrono::milliseconds activity_period{500};
  // Sleeps the back-off delay before an attempt; empty: a real sleep.
  std::function<void(std::chrono::seconds)> backoff_sleep;
};

// The back-off before the attempt after one that failed: 1 s after the
// immediate first attempt, then doubling up to 30 s.
[[nodiscard]] constexpr std::uint64_t next_backoff(std::uint64_t delay_secs) noexcept {
  return delay_secs == 0 ? 1 : (delay_secs * 2 > 30 ? 30 : delay_secs * 2);
}

using OnConnected = std::function<void(std::uint32_t)>;

// A stream's start or stop as it waits for the write stream: plain values,
// so that holding it takes neither a lock nor an allocation.
struct HeldStreamEvent {
  bool started = false;
  std::uint32_t pid = 0;
  std::uint32_t stream_id = 0;
};

// Held events beyond this many (a daemon link stuck for long under a storm
// of clients) are dropped.
inline constexpr std::size_t MAX_HELD_EVENTS = 4096;

// What the link's threads share.
struct LinkShared {
  cache::SettingsCache cache;
  transport::WriteStream write_stream = std::make_shared<transport::WriteStreamSlot>();
  std::mutex daemon_pid_mutex;
  std::optional<std::uint32_t> daemon_pid;
  LinkConfig config;

  // A stream's start or stop that found the write stream busy (another
  // client of the host coming or going at the same moment, a report being
  // written). Dropping it would leave the daemon showing an ended app as
  // playing until it is called silent; so it waits here, in order, for
  // whichever sender holds the stream next, the activity reporter at the
  // latest. The senders add to it without waiting for each other or for
  // the one that sends what is held; only the holder of the write stream
  // takes from it, so the order stays the order of the adds.
  boost::lockfree::queue<HeldStreamEvent, boost::lockfree::capacity<MAX_HELD_EVENTS>> held_events;
  // Starts and stops dropped because the queue was full, not yet logged.
  std::atomic<std::uint64_t> held_dropped{0};

  // Stopping exists for tests only: the product's threads run for the life
  // of the host process.
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // The socket the connection thread is using, so stop() can end a read.
  std::mutex live_mutex;
  int live_fd = -1;

  // Waits `duration` or until stopping; false when stopping.
  bool sleep_for(std::chrono::milliseconds duration);
};

struct Sent {};
struct NotConnected {};
struct LockContended {};
struct SendFailed {
  std::string error;
};
using TrySendOutcome = std::variant<Sent, NotConnected, LockContended, SendFailed>;

class IpcClient final : public plugin::state::DaemonLink {
 public:
  // Starts the connection thread and the activity reporter and returns at
  // once.
  static std::unique_ptr<IpcClient> connect(const std::string& socket_path, std::optional<OnConnected> on_connected,
                                            cache::SettingsCache cache = cache::SettingsCache(),
                                            LinkConfig config = LinkConfig());
  // Detaches the threads (they run on), unless stop() ended them.
  ~IpcClient() override;

  // The four senders; each tries the write stream once.
  TrySendOutcome try_send_message(const kestrella_driver_protocol::DriverMessage& message);
  void notify_event(const kestrella_driver_protocol::DriverEvent& event);
  void request_audio_output(std::optional<std::string> device_uid);
  void notify_host_format_change(const kestrella_driver_protocol::AudioFormat& format,
                                 kestrella_driver_protocol::FormatChangeTrigger trigger);

  // A stream's start or stop: held when the write stream is busy (see
  // LinkShared::held_events), never waited for.
  void notify_stream_event(HeldStreamEvent event);
  static constexpr std::size_t MAX_HELD_EVENTS = client::MAX_HELD_EVENTS;

  // The plug-in state's view of the link.
  void audio_stream_started(std::uint32_t pid, std::uint32_t stream_id) override;
  void audio_stream_stopped(std::uint32_t pid, std::uint32_t stream_id) override;
  void volume_changed(float volume) override;
  void mute_changed(bool mute) override;
  void request_audio_output() override { request_audio_output(std::nullopt); }
  void host_format_change(const kestrella_driver_protocol::AudioFormat& format,
                          kestrella_driver_protocol::FormatChangeTrigger trigger) override {
    notify_host_format_change(format, trigger);
  }

  [[nodiscard]] cache::SettingsCache& settings_cache() noexcept { return shared_->cache; }
  [[nodiscard]] const std::shared_ptr<LinkShared>& shared() const noexcept { return shared_; }
  [[nodiscard]] bool is_connected();
  [[nodiscard]] std::optional<std::uint32_t> daemon_pid();

  // Test tooling: ends both threads and waits for them.
  void stop();

 private:
  explicit IpcClient(std::shared_ptr<LinkShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<LinkShared> shared_;
  std::thread connection_thread_;
  std::thread activity_thread_;
};

// Sends the held stream events, oldest first, on the stream the caller has
// locked. Without a stream they are dropped: the daemon learns every client
// again from the list sent after the next handshake. Returns how many were
// sent; a failed write resets the stream and drops the rest.
std::size_t send_held_events(LinkShared& shared, transport::WriteStreamSlot& locked);

// The factory the plug-in installs so that its state creates this client.
plugin::state::DaemonLinkFactory daemon_link_factory();

}  // namespace kestrella_driver::ipc::client
