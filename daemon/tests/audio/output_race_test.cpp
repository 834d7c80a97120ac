// The plug-in's request for audio output racing a user's choice of another
// output device: whichever runs first and however their steps interleave,
// the user's device is the one configured and the one that plays.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/request.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "support.hpp"

namespace {

namespace dh = kestrella_daemon::network::driver_handler;
namespace cli = kestrella_daemon::network::client_handler;
namespace shared = kestrella_daemon::state::shared;
using audio_test::device;
using kestrella_daemon::network::request::Request;
using kestrella_driver_protocol::DriverMessage;
using kestrella_driver_protocol::DriverResponse;
using std::chrono::microseconds;

// Keeps a worker busy for `span` without yielding: the other task runs on
// the other worker meanwhile, so its steps land at every point of this one.
void spin(microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The two sides as coroutines of their own (no lambda captures: the
// tasks outlive the expression that spawns them).
asio::awaitable<bool> plugin_request(const kestrella_daemon::network::ServerContext* context, microseconds delay) {
  spin(delay);
  DriverMessage message{DriverMessage::DriverRequestAudioOutput{std::nullopt}};
  auto reply = co_await dh::handle_driver_message(std::move(message), *context);
  const auto* answer = reply ? std::get_if<DriverResponse::RequestAudioOutput>(&reply->value) : nullptr;
  co_return answer != nullptr && answer->accepted;
}

asio::awaitable<std::string> user_switch(const kestrella_daemon::network::ServerContext* context, microseconds delay) {
  spin(delay);
  // Named first: g++ 12 mishandles aggregate temporaries inside co_await.
  Request request{Request::SetOutputDevice{"usb"}};
  auto reply = co_await cli::handle_client_request(std::move(request), *context);
  if (!reply) co_return "error: " + reply.error().message;
  co_return reply->data["device_uid"].get<std::string>();
}

struct RoundResult {
  bool plugin_accepted = false;
  std::string user_reply;  // device_uid of an ok reply, else the error
  std::optional<std::string> configured;
  std::string playing;  // device of the installed output, empty when none
};

class OutputRace : public audio_test::MachineTest {
 protected:
  // One race: the plug-in's request starts after `plugin_delay`, the user's
  // switch to "usb" after `user_delay`, each on its own worker.
  RoundResult race(std::optional<std::string> configured, microseconds plugin_delay, microseconds user_delay) {
    machine({device("spk", kAudioDeviceTransportTypeBuiltIn), device("usb")}, "spk");
    audio_test::TestContext ctx;
    auto& context = ctx.context;
    ctx.run([&]() -> asio::awaitable<void> {
      auto config = co_await context.state.device_config->lock();
      config->output_device = configured;
    }());
    // Each side on a runtime and thread of its own, released together.
    kestrella_async::Runtime other{kestrella_async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    std::atomic<int> ready{0};
    auto released = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    RoundResult result;
    std::thread plugin([&] {
      released();
      result.plugin_accepted = ctx.run(plugin_request(&context, plugin_delay));
    });
    std::thread user([&] {
      released();
      result.user_reply = other.block_on(user_switch(&context, user_delay));
    });
    plugin.join();
    user.join();
    ctx.run([&]() -> asio::awaitable<void> {
      {
        auto config = co_await context.state.device_config->lock();
        result.configured = config->output_device;
      }
      auto record = co_await context.state.audio_output->lock();
      if (record->output) result.playing = record->output->device_uid();
    }());
    return result;
  }
};

TEST_F(OutputRace, TheUsersDeviceWinsWhateverTheInterleaving) {
  // On the scripted machine the request reads the configured device, spends
  // about a millisecond choosing, then switches and creates; the user's
  // switch validates for a fraction of that before it writes. Their starts
  // are moved against each other across that span.
  constexpr microseconds kStep{100};
  constexpr int kSteps = 12;
  const std::optional<std::string> starts[] = {std::string("spk"), std::nullopt};
  for (const auto& start : starts) {
    for (int step = -kSteps / 3; step <= kSteps; ++step) {
      const microseconds plugin_delay = step < 0 ? kStep * -step : microseconds(0);
      const microseconds user_delay = step > 0 ? kStep * step : microseconds(0);
      const RoundResult result = race(start, plugin_delay, user_delay);
      SCOPED_TRACE(testing::Message() << "configured at start " << start.value_or("none") << ", plug-in after "
                                      << plugin_delay.count() << " us, user after " << user_delay.count() << " us");
      EXPECT_EQ(result.user_reply, "usb");
      EXPECT_TRUE(result.plugin_accepted);
      EXPECT_EQ(result.configured, std::optional<std::string>("usb"));
      EXPECT_EQ(result.playing, "usb");
      if (HasFailure()) return;
    }
  }
}

}  // namespace
