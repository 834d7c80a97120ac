// ForbidAllocations and the process-wide allocation hooks it relies on.
//
// The hooks live in this file on purpose: a test that uses ForbidAllocations
// pulls this object file out of the static library, and with it the
// replacement operator new/delete family and malloc family, so the guard can
// never be linked without the hooks that feed it.
//
// Every hook only bumps a thread-local counter and forwards to the allocator
// that would have served the call anyway:
// - operator new/delete go to the next definition after this executable
//   (the sanitizer runtime's under ASan/TSan, so its new/delete mismatch
//   checks keep working; libstdc++'s otherwise);
// - malloc/calloc/realloc/free go to the sanitizer runtime's interceptors
//   under ASan/TSan and to glibc's own entry points otherwise. glibc supports
//   replacing malloc this way, and since every call still ends in the same
//   allocator, blocks may be released by whichever entry point.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "kestrella_testing/rt_guard.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRELLA_TESTING_SANITIZED 1
#endif

extern "C" {
#ifdef KESTRELLA_TESTING_SANITIZED
// The sanitizer runtimes' allocator entry points; `malloc` and friends are
// weak aliases of these, which our definitions below replace.
void* __interceptor_malloc(std::size_t size);
void* __interceptor_calloc(std::size_t count, std::size_t size);
void* __interceptor_realloc(void* block, std::size_t size);
void __interceptor_free(void* block);
#else
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
#endif

// Called on every heap operation inside a ForbidAllocations scope: set a
// breakpoint here to see where a forbidden allocation comes from.
__attribute__((noinline, visibility("default"), no_sanitize("address", "thread", "undefined"))) void
kestrella_testing_heap_violation() {
  asm volatile("");
}
}

// The hooks run before the sanitizer runtimes finish initialising (their own
// start-up allocates), so they must carry no sanitizer instrumentation.
#define KESTRELLA_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))
#define KESTRELLA_EXPORT __attribute__((visibility("default"))) KESTRELLA_UNINSTRUMENTED

namespace {

enum class HeapOp : unsigned char { New, Delete, Malloc, Calloc, Realloc, Free };

const char* op_name(HeapOp op) {
  switch (op) {
    case HeapOp::New:
      return "operator new";
    case HeapOp::Delete:
      return "operator delete";
    case HeapOp::Malloc:
      return "malloc";
    case HeapOp::Calloc:
      return "calloc";
    case HeapOp::Realloc:
      return "realloc";
    case HeapOp::Free:
      return "free";
  }
  return "?";
}

// Trivial and constant-initialised, so touching it from inside malloc never
// runs an initialiser or allocates.
struct HeapWatch {
  unsigned depth;      // live ForbidAllocations scopes on this thread
  unsigned suspended;  // >0 while the guard itself needs the heap
  std::size_t count;   // violations ever seen on this thread
  bool have_first;
  HeapOp first_op;
  std::size_t first_size;
};
constinit thread_local HeapWatch watch{};

KESTRELLA_UNINSTRUMENTED inline void record(HeapOp op, std::size_t size) noexcept {
  HeapWatch& w = watch;
  if (w.depth == 0 || w.suspended != 0) return;
  if (!w.have_first) {
    w.have_first = true;
    w.first_op = op;
    w.first_size = size;
  }
  ++w.count;
  kestrella_testing_heap_violation();
}

[[noreturn]] void missing_symbol(const char* symbol) {
  static constexpr char prefix[] = "kestrella_testing: no next definition of ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  std::size_t length = 0;
  while (symbol[length] != '\0') ++length;
  (void)!::write(2, symbol, length);
  (void)!::write(2, "\n", 1);
  std::abort();
}

// Looks up the definition that this executable's replacement hides. Races
// between threads are harmless: they all store the same pointer.
template <class Fn>
KESTRELLA_UNINSTRUMENTED Fn next_definition(std::atomic<Fn>& slot, const char* symbol) {
  Fn fn = slot.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    ++watch.suspended;  // dlsym may allocate for its own bookkeeping
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, symbol));
    --watch.suspended;
    if (fn == nullptr) missing_symbol(symbol);
    slot.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

#define KESTRELLA_FORWARD(type, symbol)             \
  static constinit std::atomic<type> next{nullptr}; \
  const type fn = next_definition(next, symbol)

}  // namespace

// ---- C allocation functions ----------------------------------------------

extern "C" {

KESTRELLA_EXPORT void* malloc(std::size_t size) noexcept {
  record(HeapOp::Malloc, size);
#ifdef KESTRELLA_TESTING_SANITIZED
  return __interceptor_malloc(size);
#else
  return __libc_malloc(size);
#endif
}

KESTRELLA_EXPORT void* calloc(std::size_t count, std::size_t size) noexcept {
  record(HeapOp::Calloc, count * size);
#ifdef KESTRELLA_TESTING_SANITIZED
  return __interceptor_calloc(count, size);
#else
  return __libc_calloc(count, size);
#endif
}

KESTRELLA_EXPORT void* realloc(void* block, std::size_t size) noexcept {
  record(HeapOp::Realloc, size);
#ifdef KESTRELLA_TESTING_SANITIZED
  return __interceptor_realloc(block, size);
#else
  return __libc_realloc(block, size);
#endif
}

KESTRELLA_EXPORT void free(void* block) noexcept {
  if (block != nullptr) record(HeapOp::Free, 0);
#ifdef KESTRELLA_TESTING_SANITIZED
  __interceptor_free(block);
#else
  __libc_free(block);
#endif
}

}  // extern "C"

// ---- operator new / delete --------------------------------------------------

using NewFn = void* (*)(std::size_t);
using NewAlignedFn = void* (*)(std::size_t, std::align_val_t);
using NewNothrowFn = void* (*)(std::size_t, const std::nothrow_t&) noexcept;
using NewAlignedNothrowFn = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept;
using DeleteFn = void (*)(void*) noexcept;
using DeleteSizedFn = void (*)(void*, std::size_t) noexcept;
using DeleteAlignedFn = void (*)(void*, std::align_val_t) noexcept;
using DeleteSizedAlignedFn = void (*)(void*, std::size_t, std::align_val_t) noexcept;
using DeleteNothrowFn = void (*)(void*, const std::nothrow_t&) noexcept;
using DeleteAlignedNothrowFn = void (*)(void*, std::align_val_t, const std::nothrow_t&) noexcept;

KESTRELLA_EXPORT void* operator new(std::size_t size) {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewFn, "_Znwm");
  return fn(size);
}
KESTRELLA_EXPORT void* operator new[](std::size_t size) {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewFn, "_Znam");
  return fn(size);
}
KESTRELLA_EXPORT void* operator new(std::size_t size, std::align_val_t align) {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewAlignedFn, "_ZnwmSt11align_val_t");
  return fn(size, align);
}
KESTRELLA_EXPORT void* operator new[](std::size_t size, std::align_val_t align) {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewAlignedFn, "_ZnamSt11align_val_t");
  return fn(size, align);
}
KESTRELLA_EXPORT void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewNothrowFn, "_ZnwmRKSt9nothrow_t");
  return fn(size, tag);
}
KESTRELLA_EXPORT void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewNothrowFn, "_ZnamRKSt9nothrow_t");
  return fn(size, tag);
}
KESTRELLA_EXPORT void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewAlignedNothrowFn, "_ZnwmSt11align_val_tRKSt9nothrow_t");
  return fn(size, align, tag);
}
KESTRELLA_EXPORT void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  record(HeapOp::New, size);
  KESTRELLA_FORWARD(NewAlignedNothrowFn, "_ZnamSt11align_val_tRKSt9nothrow_t");
  return fn(size, align, tag);
}

KESTRELLA_EXPORT void operator delete(void* block) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteFn, "_ZdlPv");
  fn(block);
}
KESTRELLA_EXPORT void operator delete[](void* block) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteFn, "_ZdaPv");
  fn(block);
}
KESTRELLA_EXPORT void operator delete(void* block, std::size_t size) noexcept {
  if (block != nullptr) record(HeapOp::Delete, size);
  KESTRELLA_FORWARD(DeleteSizedFn, "_ZdlPvm");
  fn(block, size);
}
KESTRELLA_EXPORT void operator delete[](void* block, std::size_t size) noexcept {
  if (block != nullptr) record(HeapOp::Delete, size);
  KESTRELLA_FORWARD(DeleteSizedFn, "_ZdaPvm");
  fn(block, size);
}
KESTRELLA_EXPORT void operator delete(void* block, std::align_val_t align) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteAlignedFn, "_ZdlPvSt11align_val_t");
  fn(block, align);
}
KESTRELLA_EXPORT void operator delete[](void* block, std::align_val_t align) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteAlignedFn, "_ZdaPvSt11align_val_t");
  fn(block, align);
}
KESTRELLA_EXPORT void operator delete(void* block, std::size_t size, std::align_val_t align) noexcept {
  if (block != nullptr) record(HeapOp::Delete, size);
  KESTRELLA_FORWARD(DeleteSizedAlignedFn, "_ZdlPvmSt11align_val_t");
  fn(block, size, align);
}
KESTRELLA_EXPORT void operator delete[](void* block, std::size_t size, std::align_val_t align) noexcept {
  if (block != nullptr) record(HeapOp::Delete, size);
  KESTRELLA_FORWARD(DeleteSizedAlignedFn, "_ZdaPvmSt11align_val_t");
  fn(block, size, align);
}
KESTRELLA_EXPORT void operator delete(void* block, const std::nothrow_t& tag) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteNothrowFn, "_ZdlPvRKSt9nothrow_t");
  fn(block, tag);
}
KESTRELLA_EXPORT void operator delete[](void* block, const std::nothrow_t& tag) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteNothrowFn, "_ZdaPvRKSt9nothrow_t");
  fn(block, tag);
}
KESTRELLA_EXPORT void operator delete(void* block, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteAlignedNothrowFn, "_ZdlPvSt11align_val_tRKSt9nothrow_t");
  fn(block, align, tag);
}
KESTRELLA_EXPORT void operator delete[](void* block, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  if (block != nullptr) record(HeapOp::Delete, 0);
  KESTRELLA_FORWARD(DeleteAlignedNothrowFn, "_ZdaPvSt11align_val_tRKSt9nothrow_t");
  fn(block, align, tag);
}

// ---- the guard --------------------------------------------------------------

namespace kestrella_testing {

ForbidAllocations::ForbidAllocations() noexcept : start_count_(watch.count) {
  if (watch.depth == 0) watch.have_first = false;
  ++watch.depth;
}

ForbidAllocations::~ForbidAllocations() {
  const std::size_t seen = watch.count - start_count_;
  const HeapOp first_op = watch.first_op;
  const std::size_t first_size = watch.first_size;
  --watch.depth;
  if (seen == 0) return;
  ++watch.suspended;  // reporting allocates; an outer scope must not count it
  ADD_FAILURE() << "heap operation inside a ForbidAllocations scope: " << seen << " call(s); the first was "
                << op_name(first_op) << " (" << first_size
                << " bytes). Break on kestrella_testing_heap_violation to find the caller.";
  --watch.suspended;
}

std::size_t ForbidAllocations::violations() const noexcept { return watch.count - start_count_; }

bool ForbidAllocations::checks_c_allocations() noexcept { return true; }

}  // namespace kestrella_testing
