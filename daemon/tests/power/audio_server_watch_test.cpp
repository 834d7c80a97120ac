// The watch of the audio server: a server left without answering past the
// limit is told once as "not responding" (with how long), its answer once as
// "responding"; work that needs the server is waited for within bounds, is
// refused at once while the server is known not to answer, and work the
// caller stopped waiting for never starts late.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/audio_server_calls.hpp"
#include "kestrella_daemon/monitors/audio_server_watch.hpp"

namespace {

namespace shared = kestrella_daemon::state::shared;
namespace monitors = kestrella_daemon::network::monitors;
namespace audio_server = kestrella_daemon::audio_server;
using kestrella_daemon::network::notifications::ClientNotification;
using Link = shared::AudioServerLink;
using namespace std::chrono_literals;

struct Told {
  bool responding;
  std::uint64_t stalled_ms;
  bool operator==(const Told&) const = default;
};

// What happens to the watch's calls at a step.
enum class Call { None, Started, Answered, Failed };

// Each step: at `at` (from the first step), what the watch's call did, and
// what the look at that moment tells the clients and leaves in the link.
struct Step {
  std::chrono::milliseconds at;
  Call call;
  std::optional<Told> told;
  std::uint64_t stalled_ms;  // the link's, after the look
};

// A call that fails gets no answer: only an answer ends a stall, and the
// stall is counted from the first call left unanswered, through the calls
// after it (a 93 s stop with calls that give up after 30 s is one stall).
TEST(AudioServerWatch, TellsAStallOnceAndOnlyAnAnswerEndsIt) {
  const std::vector<Step> steps{
      {0ms, Call::None, std::nullopt, 0},              // nothing outstanding
      {0ms, Call::Started, std::nullopt, 0},           // a call just started
      {1999ms, Call::None, std::nullopt, 0},           // slow, not yet a stall
      {2000ms, Call::None, Told{false, 2000}, 2000},   // the limit: told once
      {2500ms, Call::None, std::nullopt, 2500},        // still waiting: nothing new
      {30000ms, Call::Failed, std::nullopt, 30000},    // the call's own limit: no answer
      {30500ms, Call::Started, std::nullopt, 30500},   // the next call
      {31000ms, Call::None, std::nullopt, 31000},      // still counted from the first
      {60500ms, Call::Failed, std::nullopt, 60500},    //
      {61000ms, Call::Started, std::nullopt, 61000},   //
      {93000ms, Call::Answered, Told{true, 0}, 0},     // answered: told once
      {93500ms, Call::Started, std::nullopt, 0},       //
      {94500ms, Call::Answered, std::nullopt, 0},      // answered in time
      {95000ms, Call::Started, std::nullopt, 0},       //
      {95010ms, Call::Failed, std::nullopt, 0},        // a server not running answers nothing
      {95500ms, Call::Started, std::nullopt, 0},       //
      {95510ms, Call::Failed, std::nullopt, 0},        //
      {97000ms, Call::None, Told{false, 2000}, 2000},  // 2 s without an answer
      {97500ms, Call::Started, std::nullopt, 2500},    //
      {97600ms, Call::Answered, Told{true, 0}, 0},     //
      {99000ms, Call::None, std::nullopt, 0},          //
  };
  Link link;
  auto client_tx = kestrella_async::BroadcastChannel<ClientNotification>::create(64);
  auto client_rx = client_tx.subscribe();
  const auto t0 = Link::Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const auto now = t0 + step.at;
    switch (step.call) {
      case Call::None:
        break;
      case Call::Started:
        link.call_started(now);
        break;
      case Call::Answered:
        link.call_returned(true);
        break;
      case Call::Failed:
        link.call_returned(false);
        break;
    }
    monitors::check_audio_server(link, client_tx, now);
    std::optional<Told> told;
    while (auto next = client_rx.try_recv()) {
      ASSERT_TRUE(next->has_value());
      const auto* status = std::get_if<ClientNotification::AudioSystemStatusChanged>(&(**next).value);
      ASSERT_NE(status, nullptr);
      ASSERT_FALSE(told.has_value()) << "step " << i << ": told twice";
      told = Told{status->responding, status->stalled_ms};
    }
    EXPECT_EQ(told, step.told) << "step " << i;
    EXPECT_EQ(link.stalled_ms(), step.stalled_ms) << "step " << i;
    EXPECT_EQ(link.responding(), step.stalled_ms == 0) << "step " << i;
  }
}

TEST(AudioServerWatch, TheSystemDefaultIsAnnouncedOncePerDevice) {
  Link link;
  EXPECT_TRUE(link.announce_default("spk"));
  EXPECT_FALSE(link.announce_default("spk"));  // the second one to notice
  EXPECT_TRUE(link.announce_default("io.kestrella.device"));
  EXPECT_FALSE(link.announce_default("io.kestrella.device"));
  EXPECT_TRUE(link.announce_default("spk"));
}

// A call into the audio server that blocks until released, as a stopped
// server's do.
struct Hung {
  void wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

TEST(AudioServerWatch, WorkOnAStalledServerIsWaitedForWithinBoundsAndNeverStartedLate) {
  kestrella_async::Runtime caller{kestrella_async::RuntimeOptions{1, 1}};
  kestrella_async::Runtime audio{kestrella_async::RuntimeOptions{1, 1}};
  auto link = std::make_shared<Link>();
  link->set_executor(audio.executor());
  auto hung = std::make_shared<Hung>();
  std::atomic<int> ran{0};

  auto ask = [&](audio_server::Wait wait, std::function<int()> fn) {
    return caller.block_on(audio_server::call_audio_server(*link, wait, std::move(fn), "test"));
  };

  // A call that answers.
  EXPECT_EQ(ask({1s}, [] { return 7; }), std::optional<int>(7));

  // The only thread of the audio side hangs in a call; the caller's wait
  // ends at its limit.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask({300ms},
                [hung] {
                  hung->wait();
                  return 1;
                }),
            std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);

  // Work queued behind the hung call, whose caller gave up, or refused
  // while the stall is known: none of it ever runs.
  EXPECT_EQ(ask({200ms}, [&ran] { return ++ran; }), std::nullopt);
  link->call_started(Link::Clock::now() - 1s);
  EXPECT_EQ(ask({10s, 250ms}, [&ran] { return ++ran; }), std::nullopt);  // the watch's call is late
  ASSERT_TRUE(link->set_responding(false, 2000));
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask({10s}, [&ran] { return ++ran; }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // refused without waiting the limit

  hung->release();
  link->call_returned(true);
  ASSERT_TRUE(link->set_responding(true, 0));
  EXPECT_EQ(ask({10s}, [] { return 9; }), std::optional<int>(9));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
