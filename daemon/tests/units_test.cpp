/*
 * Checks the text that Error::report builds from nested contexts, and that a device-removed event
 * source drains its channel in order before it reports the end.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_async/channel.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/monitor_traits.hpp"

namespace {

using kestrella_daemon::Error;
namespace traits = kestrella_daemon::monitor_traits;

TEST(ErrorReport, ChainOfCauses) {
  EXPECT_EQ(Error::msg("top").report(), "top");
  EXPECT_EQ(Error::msg("root").context("top").report(), "top\n\nCaused by:\n    root");
  // Two or more causes are numbered from 0, outermost first; a lone cause is not.
  EXPECT_EQ(Error::msg("root").context("middle").context("top").report(),
            "top\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(MonitorEventSources, QueuedEventsArriveInOrderThenNoneOnceSendersAreGone) {
  kestrella_async::Runtime runtime;
  auto [tx, rx] = kestrella_async::UnboundedChannel<AudioObjectID>::create();
  for (AudioObjectID id : {7u, 3u, 9u}) ASSERT_TRUE(tx.send(id).has_value());
  // The block below destroys the only sender, which closes the channel; values already queued stay
  // readable.
  auto source = traits::device_removed_events(std::move(rx));
  { auto gone = std::move(tx); }

  auto received = runtime.block_on(
      [](traits::DeviceRemovedEvents& events) -> asio::awaitable<std::vector<std::optional<std::uint32_t>>> {
        std::vector<std::optional<std::uint32_t>> out;
        // Three values and two further reads: the end must repeat.
        for (int i = 0; i < 5; ++i) out.push_back(co_await events.recv());
        co_return out;
      }(*source));
  const std::vector<std::optional<std::uint32_t>> expected{7u, 3u, 9u, std::nullopt, std::nullopt};
  EXPECT_EQ(received, expected);
}

}  // namespace
