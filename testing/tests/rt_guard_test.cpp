// The guards must catch what they are there to catch, or every test that
// relies on them passes for nothing.

#include "kestrella_testing/rt_guard.hpp"

#include <gtest/gtest-spi.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrella_testing::ForbidAllocations;
using kestrella_testing::run_without_syscalls;

// Keeps the compiler from dropping an allocation whose result is unused.
void* volatile sink;

TEST(ForbidAllocationsTest, CatchesEachKindOfHeapOperation) {
  struct Case {
    const char* name;
    void (*allocate)();
  };
  // Each case escapes its block through `sink` so the compiler cannot drop
  // the pair, then releases it again (the release counts too).
  const Case cases[] = {
      {"operator new",
       [] {
         sink = ::operator new(32);
         ::operator delete(sink);
       }},
      {"new[]",
       [] {
         char* p = new char[64];
         sink = p;
         delete[] p;
       }},
      {"std::string",
       [] {
         auto* s = new std::string(100, 'x');
         sink = s;
         delete s;
       }},
      {"std::vector growth",
       [] {
         std::vector<int> v;
         v.push_back(1);
         sink = v.data();
       }},
      {"malloc",
       [] {
         sink = std::malloc(24);
         std::free(sink);
       }},
      {"calloc",
       [] {
         sink = std::calloc(3, 8);
         std::free(sink);
       }},
      {"realloc",
       [] {
         sink = std::realloc(nullptr, 40);
         std::free(sink);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t seen = 0;
    EXPECT_NONFATAL_FAILURE(
        {
          ForbidAllocations guard;
          c.allocate();
          seen = guard.violations();
        },
        "heap operation inside a ForbidAllocations scope");
    EXPECT_GE(seen, 1u);
  }
  // Releasing is forbidden as well: free may take locks and return memory to
  // the system.
  void* block = std::malloc(16);
  sink = block;  // escapes, so the pair cannot be dropped
  EXPECT_NONFATAL_FAILURE(
      {
        ForbidAllocations guard;
        std::free(block);
      },
      "the first was free");
}

TEST(ForbidAllocationsTest, QuietWithoutHeapUseAndOutsideItsThread) {
  std::vector<int> prepared(1024, 1);
  std::atomic<bool> allocated{false};
  std::thread worker;  // started unguarded: creating a thread allocates
  {
    ForbidAllocations guard;
    long sum = 0;
    for (int v : prepared) sum += v;
    EXPECT_EQ(sum, 1024);
    EXPECT_EQ(guard.violations(), 0u);
  }
  worker = std::thread([&] {
    auto text = std::make_unique<std::string>(200, 'y');
    allocated = !text->empty();
  });
  {
    // Another thread allocating while this one is guarded is no violation.
    ForbidAllocations guard;
    while (!allocated.load()) {
    }
    EXPECT_EQ(guard.violations(), 0u);
  }
  worker.join();
}

TEST(RunWithoutSyscallsTest, PassesPureComputationAndReportsFalse) {
  std::vector<int> values(4096, 3);
  EXPECT_TRUE(run_without_syscalls([&] {
    long sum = 0;
    for (int v : values) sum += v;
    return sum == 3 * 4096;
  }));
  // write(2) is one of the four allowed calls.
  EXPECT_TRUE(run_without_syscalls([] { return ::syscall(SYS_write, 2, "", 0) == 0; }));
  const auto result = run_without_syscalls([] { return false; });
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("returned false"), std::string::npos);
}

TEST(RunWithoutSyscallsTest, KillsTheChildOnAnyOtherSystemCall) {
  struct Case {
    const char* name;
    void (*call)();
  };
  const Case cases[] = {
      {"getppid", [] { ::syscall(SYS_getppid); }},
      {"mmap", [] { sink = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
      {"futex", [] { ::syscall(SYS_futex, nullptr, 0, 0, nullptr, nullptr, 0); }},
      {"large allocation", [] { sink = std::malloc(64 << 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_without_syscalls([&] { c.call(); });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("system call other than"), std::string::npos) << result.message();
  }
}

}  // namespace
