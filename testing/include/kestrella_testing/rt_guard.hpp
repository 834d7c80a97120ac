#pragma once
// Guards that let a test prove that real-time code (the IO cycle, ring reads
// and writes, audio callbacks) is real-time safe.
//
//   {
//     kestrella_testing::ForbidAllocations no_heap;
//     producer.write(samples);          // any new/delete/malloc/free here
//   }                                   // fails the test when the scope ends
//
//   EXPECT_TRUE(kestrella_testing::run_without_syscalls([&] {
//     return producer.write(samples) == samples.size();
//   }));                                // any system call kills the child
//
// ForbidAllocations checks the whole global operator new/delete family in
// every build. The C allocation functions (malloc, calloc, realloc, free) are
// checked too: the checks forward to the sanitizer's allocator under ASan and
// TSan and to glibc's otherwise, so the sanitizers keep seeing every block.

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace kestrella_testing {

// While an object of this type is alive, every heap allocation or release on
// the constructing thread counts as a violation; the destructor reports them
// as a non-fatal test failure. Other threads are not affected. Scopes nest.
class ForbidAllocations {
 public:
  ForbidAllocations() noexcept;
  ~ForbidAllocations();
  ForbidAllocations(const ForbidAllocations&) = delete;
  ForbidAllocations& operator=(const ForbidAllocations&) = delete;

  // Heap operations seen on this thread since this scope began.
  [[nodiscard]] std::size_t violations() const noexcept;

  // Whether malloc, calloc, realloc and free are checked in this build
  // (operator new and delete always are).
  [[nodiscard]] static bool checks_c_allocations() noexcept;

 private:
  std::size_t start_count_;
};

namespace detail {
// Runs body(context) in a forked child under seccomp strict mode; see
// run_without_syscalls.
::testing::AssertionResult run_in_strict_child(bool (*body)(void*), void* context, std::chrono::milliseconds timeout);
}  // namespace detail

// Whether run_without_syscalls can be used in this build. It is false only
// under a sanitizer whose runtime makes system calls of its own on the happy
// path; tests then skip with a message saying so.
[[nodiscard]] bool syscall_guard_available() noexcept;

// Runs fn() in a forked child that may make no system call except read,
// write, exit and sigreturn (the rule of seccomp strict mode, installed as a
// seccomp filter so that it also holds for a child with sanitizer helper
// threads); any other system call (mmap, futex, clock_gettime outside the
// vDSO, ...) kills the child and fails the result. fn may return void or bool (false fails the result). The child
// leaves through the raw exit system call, so no destructor, atexit handler
// or sanitizer report runs in it. Memory that the parent mapped MAP_SHARED
// before the call is how the child hands results back.
template <class F>
::testing::AssertionResult run_without_syscalls(F&& fn, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  using Fn = std::remove_reference_t<F>;
  return detail::run_in_strict_child(
      [](void* context) -> bool {
        auto& callable = *static_cast<Fn*>(context);
        if constexpr (std::is_void_v<decltype(callable())>) {
          callable();
          return true;
        } else {
          return static_cast<bool>(callable());
        }
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(fn))), timeout);
}

}  // namespace kestrella_testing
