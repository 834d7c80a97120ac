/*
 * Exercises the CoreFoundation subset, the clock and the path mapping through their public
 * functions. The object tests check values, ownership counts and rejected input. The run-loop
 * tests share a counting callback, once with the loop on its own thread and once on the test's
 * thread. The path tests change environment variables, so they run in a fixture that puts the old
 * values back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/core_foundation.h"
#include "platform/mach_time.h"
#include "platform/paths.h"

namespace {

TEST(CFString, RoundTripsUtf8AndCountsUtf16Units) {
  struct Case {
    const char* text;
    CFIndex units;
  };
  // Covers UTF-8 lengths from one to four bytes; only the four-byte character needs two UTF-16
  // units.
  const Case cases[] = {{"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x8E\xB5", 2}};
  for (const auto& c : cases) {
    CFStringRef s = CFStringCreateWithCString(nullptr, c.text, kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(CFStringGetLength(s), c.units) << c.text;
    char buffer[32];
    ASSERT_TRUE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, c.text);
    EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), c.text);
    CFRelease(s);
  }
}

TEST(CFString, RejectsInvalidUtf8AndShortBuffers) {
  // A lead byte that announces one more byte, with nothing after it.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3", kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8), nullptr);  // surrogate
  // Valid UTF-8, but its bytes lie above the ASCII range.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
  CFStringRef s = CFStringCreateWithCString(nullptr, "hello", kCFStringEncodingUTF8);
  char buffer[5];
  EXPECT_FALSE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8));  // no room for NUL
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(5, kCFStringEncodingUTF8), 15);
  CFRelease(s);
}

TEST(CFObject, RetainReleaseEqualityAndConstants) {
  CFStringRef a = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
  CFStringRef b = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
  CFStringRef c = CFStringCreateWithCString(nullptr, "other", kCFStringEncodingUTF8);
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_FALSE(CFEqual(a, c));
  // Null is a legal argument to CFEqual, unlike CFRetain and CFRelease, which abort on it.
  EXPECT_FALSE(CFEqual(a, nullptr));
  EXPECT_EQ(CFGetRetainCount(a), 1);
  CFRetain(a);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFRelease(a);
  CFRelease(a);
  CFRelease(b);
  CFRelease(c);

  // CFSTR gives one immortal string per text: releasing it is harmless.
  CFStringRef k1 = CFSTR("constant");
  CFStringRef k2 = CFSTR("constant");
  EXPECT_EQ(k1, k2);
  CFRelease(k1);
  CFRelease(k1);
  EXPECT_STREQ(CFStringGetCStringPtr(k2, kCFStringEncodingUTF8), "constant");
}

TEST(CFUUID, ParsesTheCanonicalFormAndComparesByValue) {
  CFUUIDRef u1 = CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB"));
  // The same digits in lower case must give the same bytes, as hex parsing ignores case.
  CFUUIDRef u2 = CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db"));
  ASSERT_NE(u1, nullptr);
  EXPECT_TRUE(CFEqual(u1, u2));
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(u1);
  EXPECT_EQ(bytes.byte0, 0x44);
  EXPECT_EQ(bytes.byte15, 0xDB);
  CFUUIDRef u3 = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  EXPECT_TRUE(CFEqual(u1, u3));
  // Same text but different types: a UUID never equals a string.
  EXPECT_FALSE(CFEqual(u1, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  // In turn: a missing hyphen, which makes the text 35 characters long, a last character that is
  // not a hex digit, and empty text.
  for (const char* bad : {"443ABAB8E7B3-491A-B985-BEB9187030DB", "443ABAB8-E7B3-491A-B985-BEB9187030DX", ""}) {
    CFStringRef text = CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, text), nullptr) << bad;
    CFRelease(text);
  }
  CFRelease(u1);
  CFRelease(u2);
  CFRelease(u3);
}

// Shared between the test and the callback through the context's info pointer, so it must outlive
// the source's last perform call.
struct Counter {
  std::atomic<int> performed{0};
  CFRunLoopRef loop = nullptr;
  int stop_after = 0;
};

void perform_count(void* info) {
  auto* counter = static_cast<Counter*>(info);
  // Stops the loop from inside the callback, which works because the loop releases its lock around
  // perform. With stop_after at 0 the comparison never holds and the loop is left running.
  if (++counter->performed == counter->stop_after) CFRunLoopStop(counter->loop);
}

TEST(CFRunLoop, PerformsSignalledSourcesOnTheLoopThreadUntilStopped) {
  Counter counter;
  counter.stop_after = 3;
  CFRunLoopSourceContext context{};
  context.info = &counter;
  context.perform = &perform_count;
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
  std::atomic<bool> ready{false};
  std::thread::id perform_thread;
  std::thread loop_thread([&] {
    counter.loop = CFRunLoopGetCurrent();
    // Must come before CFRunLoopRun, which returns at once when the loop has no sources.
    CFRunLoopAddSource(counter.loop, source, kCFRunLoopCommonModes);
    ready = true;
    CFRunLoopRun();
    perform_thread = std::this_thread::get_id();
  });
  while (!ready) std::this_thread::yield();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int last = 0;
  while (counter.performed < 3 && std::chrono::steady_clock::now() < deadline) {
    // Signals only once the count has been seen to settle, because signals sent in quick
    // succession merge into one perform call and would not be counted separately.
    if (counter.performed == last) CFRunLoopSourceSignal(source);
    last = counter.performed;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The third perform call stops the loop, which lets the thread finish. Its exit also drops the
  // loop's reference to the source.
  loop_thread.join();
  EXPECT_EQ(counter.performed, 3);
  // The test still holds the reference from creation, so the source can be invalidated and queried
  // before the final release.
  CFRunLoopSourceInvalidate(source);
  EXPECT_FALSE(CFRunLoopSourceIsValid(source));
  CFRelease(source);
}

TEST(CFRunLoop, RunInModeReportsFinishedTimedOutAndHandled) {
  // Relies on this thread's loop having no sources, so the run ends at once instead of waiting.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false), kCFRunLoopRunFinished);
  Counter counter;
  CFRunLoopSourceContext context{};
  context.info = &counter;
  context.perform = &perform_count;
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  // The source is present but not signalled, so the loop waits out its 20 ms.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut);
  CFRunLoopSourceSignal(source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(counter.performed, 1);
  // No run is active here, so this checks that the stop is kept for the next one.
  CFRunLoopStop(CFRunLoopGetCurrent());
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false), kCFRunLoopRunStopped);
  // Leaves the thread's loop empty again, since it outlives this test.
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  CFRelease(source);
}

TEST(MachTime, IsMonotonicNanosecondsAndWaitsForAbsoluteDeadlines) {
  mach_timebase_info_data_t info{};
  ASSERT_EQ(mach_timebase_info(&info), KERN_SUCCESS);
  EXPECT_EQ(info.numer, 1u);
  EXPECT_EQ(info.denom, 1u);
  const auto start = mach_absolute_time();
  // Adding nanoseconds directly to a tick count is valid because the timebase is 1/1.
  const auto deadline = start + 5'000'000;  // 5 ms
  mach_wait_until(deadline);
  EXPECT_GE(mach_absolute_time(), deadline);
  mach_wait_until(start);  // a past deadline returns at once
}

// Saves the two variables that map_path reads and restores them after each test, even if an
// assertion failed. An empty optional records that a variable was unset, which differs from set
// but empty.
class MapPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = getenv("PLATFORM_ROOT")) saved_root_ = v;
    if (const char* v = getenv("HOME")) saved_home_ = v;
  }
  void TearDown() override {
    restore("PLATFORM_ROOT", saved_root_);
    restore("HOME", saved_home_);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> saved_root_, saved_home_;
};

TEST_F(MapPath, MapsAbsolutePathsUnderTheRootOnly) {
  unsetenv("PLATFORM_ROOT");
  EXPECT_EQ(platform::map_path("/Applications/Kestrella.app"), "/Applications/Kestrella.app");
  // The trailing slash is trimmed by root(), so joined paths do not get a double slash.
  setenv("PLATFORM_ROOT", "/tmp/pr/", 1);
  EXPECT_EQ(platform::root(), "/tmp/pr");
  EXPECT_EQ(platform::map_path("/Applications/Kestrella.app"), "/tmp/pr/Applications/Kestrella.app");
  EXPECT_EQ(platform::map_path("relative/x"), "relative/x");
  EXPECT_EQ(platform::map_path("/tmp/pr/Library"), "/tmp/pr/Library");  // idempotent
  // Shares the characters of the root but is not inside it: the prefix test includes the slash
  // after "/tmp/pr".
  EXPECT_EQ(platform::map_path("/tmp/prx"), "/tmp/pr/tmp/prx");
  setenv("HOME", "/home/u", 1);
  // The tilde is expanded first, to "/home/u/Library/LaunchAgents", and the result is then placed
  // under the root.
  EXPECT_EQ(platform::map_path("~/Library/LaunchAgents"), "/tmp/pr/home/u/Library/LaunchAgents");
  // With the home already inside the root, the expanded path must not get the root a second time.
  setenv("HOME", "/tmp/pr/home/u", 1);
  EXPECT_EQ(platform::map_path("~/Library"), "/tmp/pr/home/u/Library");
  // An empty value counts as no root at all.
  setenv("PLATFORM_ROOT", "", 1);
  EXPECT_EQ(platform::map_path("/Library/Audio/Plug-Ins/HAL"), "/Library/Audio/Plug-Ins/HAL");
}

TEST_F(MapPath, SharedMemoryNamesAreOwnedByTheirRoot) {
  unsetenv("PLATFORM_ROOT");
  EXPECT_EQ(platform::map_shm_name("/ring"), "/ring");
  setenv("PLATFORM_ROOT", "/tmp/a", 1);
  const std::string in_a = platform::map_shm_name("/ring");
  EXPECT_TRUE(in_a.starts_with("/ring.")) << in_a;
  // The suffix is a dot and eight hex digits, so "/ring" grows from 5 to 14 characters whatever
  // the root's length.
  EXPECT_LE(in_a.size(), 31u);
  EXPECT_EQ(platform::map_shm_name("/ring"), in_a);  // stable
  setenv("PLATFORM_ROOT", "/tmp/b", 1);
  // Another root gives another suffix, which keeps the two trees from sharing a memory object.
  EXPECT_NE(platform::map_shm_name("/ring"), in_a);
}

}  // namespace
