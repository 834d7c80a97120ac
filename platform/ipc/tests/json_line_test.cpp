/*
 * Tests the base64 functions and the client and server against each other over real sockets in
 * /tmp. Handlers run on the library's threads, so they report through atomics that the tests poll
 * up to a deadline. Those atomics are declared before the server or client that uses them, so they
 * outlive its threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_ipc/json_line.hpp"

namespace {

using platform::ipc::Client;
using platform::ipc::Json;
using platform::ipc::Server;
using namespace std::chrono_literals;

// The process id and a name per test keep parallel runs and neighbouring tests off each other's
// sockets.
std::string socket_path(const char* name) { return "/tmp/ipc-test-" + std::to_string(getpid()) + "-" + name + ".sock"; }

TEST(Base64, RoundTripsEveryLengthAndRejectsGarbage) {
  // Lengths 0 to 19 cover the three possible tails, a multiple of three and one or two bytes over,
  // several times each.
  for (std::size_t n = 0; n < 20; ++n) {
    std::vector<std::uint8_t> data(n);
    // Gives bytes above 127 as well and wraps past 255: i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) data[i] = std::uint8_t(i * 37 + 11);
    const auto text = platform::ipc::base64_encode(data.data(), data.size());
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(platform::ipc::base64_decode(text), data) << n;
  }
  EXPECT_EQ(platform::ipc::base64_encode("Man", 3), "TWFu");
  // The three refusals differ: a length that is no multiple of four, a character outside the
  // alphabet, and padding too early in the group.
  EXPECT_FALSE(platform::ipc::base64_decode("abc"));
  EXPECT_FALSE(platform::ipc::base64_decode("ab!="));
  EXPECT_FALSE(platform::ipc::base64_decode("a=bc"));
}

TEST(JsonLine, RequestsGetTheirRepliesAndPushesReachTheHandler) {
  const auto path = socket_path("rr");
  std::atomic<int> closed{0};
  auto server = Server::listen(path, {.on_open = {},
                                      .on_request =
                                          [](const std::shared_ptr<platform::ipc::Connection>& c, const Json& r) {
                                            // Sent before the reply on the same connection, so the
                                            // client's reader handles the push first.
                                            if (r.value("op", "") == "push") c->send({{"event", "hello"}});
                                            // The reply carries no id of its own; serve() adds the
                                            // request's.
                                            return Json{{"echo", r.value("value", 0)}};
                                          },
                                      .on_close = [&](const auto&) { ++closed; }});
  ASSERT_TRUE(server) << server.error();
  std::atomic<int> pushes{0};
  auto client = Client::connect(path, [&](const Json& m) {
    if (m.value("event", "") == "hello") ++pushes;
  });
  ASSERT_TRUE(client) << client.error();
  // Concurrent requests are matched to their own replies.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The values are distinct across threads, since i stays below 50: thread 3 sends 3000 to
        // 3049. A reply given to the wrong request would therefore show, and 4 * 50 requests make
        // the 200 below.
        auto reply = (*client)->request({{"op", "echo"}, {"value", t * 1000 + i}});
        if (reply && reply->value("echo", -1) == t * 1000 + i) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 200);
  ASSERT_TRUE((*client)->request({{"op", "push"}}));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (pushes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pushes.load(), 1);
  // Destroys the client, not the expected around it. That shuts the socket, which ends serve() and
  // leads to on_close on a server thread, hence the wait.
  client->reset();
  while (closed == 0 && std::chrono::steady_clock::now() < deadline + 3s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(closed.load(), 1);
}

TEST(JsonLine, ClientLearnsThatTheServerWentAway) {
  const auto path = socket_path("gone");
  auto server = Server::listen(
      path, {.on_open = {}, .on_request = [](const auto&, const Json&) { return Json::object(); }, .on_close = {}});
  ASSERT_TRUE(server);
  std::atomic<bool> lost{false};
  auto client = Client::connect(path, {}, [&] { lost = true; });
  ASSERT_TRUE(client);
  // The destructor shuts each connection down, and the client's reader sees the end of the stream.
  server->reset();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!lost && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(lost);
  // The client marks itself disconnected before it calls the handler, so this fails at once
  // instead of waiting for a timeout.
  EXPECT_FALSE((*client)->request({{"op", "x"}}));
  // The server removed its socket file when it was destroyed.
  EXPECT_FALSE(Client::connect(path));
}

// A server that is bound but still starting up: clients connect, and what
// they ask is answered once it starts serving (not refused).
TEST(JsonLine, ABoundServerAnswersWhatWasAskedBeforeItStarted) {
  const auto path = socket_path("bound");
  std::atomic<int> served{0};
  // Binding also listens, so the kernel queues connections and their data although no thread
  // accepts them yet.
  auto server = Server::bind(path, {.on_open = {},
                                    .on_request =
                                        [&](const auto&, const Json& request) {
                                          ++served;
                                          return Json{{"echo", request.value("op", "")}};
                                        },
                                    .on_close = {}});
  ASSERT_TRUE(server);
  auto client = Client::connect(path);
  ASSERT_TRUE(client) << "a starting server refused a client";
  std::atomic<bool> answered{false};
  std::expected<Json, std::string> reply = std::unexpected("not asked");
  std::thread asker([&] {
    // Waits longer than the 20 s polling below, so a slow start does not end the request first.
    reply = (*client)->request({{"op", "early"}}, 30s);
    answered = true;
  });
  // Holds whether or not the asker has written its line yet, because nothing accepts before
  // start().
  EXPECT_EQ(served.load(), 0);
  (*server)->start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Joined before reply is read, as it is a plain variable written by the other thread, and before
  // an assertion can leave the test with the thread still joinable.
  asker.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("echo", std::string()), "early");
}

}  // namespace
