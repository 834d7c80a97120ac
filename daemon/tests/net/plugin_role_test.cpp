// The plug-in's role on the daemon's socket: one connection at a time (the
// newest of the audio server's takes it over), and
// what it may put into the daemon's tables is bounded (short numeric stream
// ids, a cap of streams per process). Without an audio host to identify,
// the daemon's own user stands for the audio server's user here.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"

namespace {

using daemon_test::DaemonProcess;
using daemon_test::SocketClient;
using daemon_test::wait_for;
using namespace std::chrono_literals;

const std::string REGISTER =
    R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37"})";

bool role_is_reply(const std::string& line) { return line.starts_with(R"({"status")"); }

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string stream_started(std::uint32_t pid, const std::string& id) {
  return nlohmann::json{{"command", "driver_notify"},
                        {"event", {{"type", "audio_stream_started"}, {"pid", pid}, {"stream_id", id}}}}
      .dump();
}

// The sanitizer holds freed memory back for a while; without that the
// resident size shows what the daemon keeps.
std::string without_free_quarantine() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  return "ASAN_OPTIONS=" + options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

TEST(PluginRoleTest, OneConnectionAtATimeAndBoundedStreams) {
  DaemonProcess daemon("plugin-role", {without_free_quarantine()});
  ASSERT_TRUE(daemon.start()) << daemon.output();

  SocketClient silent;
  ASSERT_TRUE(silent.connect(daemon.socket()));
  ASSERT_TRUE(silent.send_line(REGISTER));
  const auto first = silent.read_until(role_is_reply);
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(*first)["status"], "ok");

  // The plug-in registers again while its first connection is still open
  // but says nothing (it gave up on it): the newer one takes the role over,
  // and the daemon ends the older one.
  SocketClient plugin;
  ASSERT_TRUE(plugin.connect(daemon.socket()));
  ASSERT_TRUE(plugin.send_line(REGISTER));
  const auto registered = plugin.read_until(role_is_reply);
  ASSERT_TRUE(registered);
  EXPECT_EQ(nlohmann::json::parse(*registered)["status"], "ok") << *registered;
  EXPECT_TRUE(silent.closed_within(30s)) << "the older plug-in connection was left open";
  EXPECT_TRUE(wait_for([&] { return daemon.log_has("takes over from the previous one"); }));
  silent.close();

  // ...and the stream table stays small: 100 KB ids are refused, a process
  // opening a thousand streams is tracked with 64.
  const long before = rss_kb(daemon.pid());
  const std::string long_id(100'000, '7');
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(plugin.send_line(stream_started(::getpid(), i % 2 == 0 ? long_id : "12\nERROR forged")));
    ASSERT_TRUE(plugin.read_until(role_is_reply, 10s)) << i << "\n" << daemon.output();
  }
  for (std::uint32_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(plugin.send_line(stream_started(::getpid(), std::to_string(1000 + i))));
    ASSERT_TRUE(plugin.read_until(role_is_reply, 10s)) << i;
  }
  const long after = rss_kb(daemon.pid());
#if defined(KESTRELLA_TSAN)
  // ThreadSanitizer's shadow memory grows with every byte the daemon touches.
  constexpr long kShadowFactor = 4;
#else
  constexpr long kShadowFactor = 1;
#endif
  EXPECT_LT(after - before, 50 * 1024 * kShadowFactor) << before << " kB -> " << after << " kB";
  EXPECT_TRUE(wait_for([&] { return daemon.log_has("with an invalid stream id: 7777"); }));
  EXPECT_TRUE(daemon.log_has("already has 64 open streams"));
  EXPECT_FALSE(daemon.log_has("stream_id=7777777777")) << "a long id was taken in";
  EXPECT_EQ(daemon.log_text().find("\nERROR forged"), std::string::npos);

  // The older connection's end left the role with the newer one: the next
  // registration takes it over from that one in turn, so that two never
  // act at once.
  SocketClient next;
  ASSERT_TRUE(next.connect(daemon.socket()));
  ASSERT_TRUE(next.send_line(REGISTER));
  const auto next_reply = next.read_until(role_is_reply, 30s);
  ASSERT_TRUE(next_reply);
  EXPECT_EQ(nlohmann::json::parse(*next_reply)["status"], "ok") << *next_reply;
  EXPECT_TRUE(plugin.closed_within(30s)) << "two plug-in connections act at once";
}

}  // namespace
