// CoreFoundation subset: reference-counted objects that carry their own
// deallocator, immutable UTF-8 strings, UUIDs and a minimal run loop.
//
// Every object starts with the same header. A copy of this code linked into a
// plug-in's shared object and the copy in the host process agree on that
// layout, so either side can retain, release or compare the other's objects:
// the deallocator pointer in the header always belongs to the creating copy.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core_foundation.h"

namespace {

// header_of checks this value before any other field is used, and CFRelease zeroes it just before
// the deallocator runs.
constexpr std::uint32_t kMagic = 0x43465442;  // "CFTB"
enum class TypeTag : std::uint32_t { String = 1, Uuid = 2, RunLoopSource = 3 };
// Counts at or above half of this value mark an immortal object, for which CFRetain and CFRelease
// do no arithmetic. The wide margin keeps ordinary counts, which start at 1, far from the
// threshold.
constexpr long kImmortal = std::numeric_limits<long>::max() / 2;

// Must stay the first member of each object struct, because the as_ functions and the deallocators
// cast between a header pointer and an object pointer.
struct ObjectHeader {
  std::uint32_t magic;
  TypeTag type;
  std::atomic<long> retain_count;
  void (*dealloc)(ObjectHeader*);
};

// Returns null for a null pointer or a wrong magic value. It has to read the magic through the
// pointer, so the argument must at least point to readable memory.
ObjectHeader* header_of(CFTypeRef object) {
  auto* header = static_cast<ObjectHeader*>(const_cast<void*>(object));
  if (header == nullptr || header->magic != kMagic) return nullptr;
  return header;
}

// ---- strings ----

struct StringObject {
  ObjectHeader header;
  std::size_t byte_length;
  CFIndex utf16_length;
  // The array continues past the struct into the extra bytes that make_string allocates. Its one
  // declared element already pays for the NUL.
  char text[1];  // byte_length + 1 bytes, NUL-terminated
};

// Validates UTF-8 and counts UTF-16 code units; -1 when invalid.
CFIndex utf16_length_of(std::string_view text) {
  CFIndex units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes that must follow the lead byte; cp starts with the lead
    // byte's payload bits.
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return -1;
    }
    if (i + extra >= text.size()) return -1;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return -1;
      // Each continuation byte appends six bits: E2 82 AC starts at 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return -1;
    }
    // Code points from U+10000 take a surrogate pair in UTF-16, so F0 9F 8E B5 (U+1F3B5) counts as
    // two units.
    units += cp >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

// The memory came from a plain operator new call larger than the struct, so it is destroyed and
// freed in two explicit steps instead of by a delete expression.
void dealloc_string(ObjectHeader* header) {
  auto* object = reinterpret_cast<StringObject*>(header);
  object->~StringObject();
  ::operator delete(static_cast<void*>(object));
}

// Returns null for invalid UTF-8 or when memory runs out. A string that is not immortal starts
// with one reference, owned by the caller.
StringObject* make_string(std::string_view text, bool immortal) {
  const CFIndex units = utf16_length_of(text);
  if (units < 0) return nullptr;
  void* memory = ::operator new(sizeof(StringObject) + text.size(), std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* object = new (memory) StringObject{};
  object->header.magic = kMagic;
  object->header.type = TypeTag::String;
  object->header.retain_count.store(immortal ? kImmortal : 1, std::memory_order_relaxed);
  object->header.dealloc = &dealloc_string;
  object->byte_length = text.size();
  object->utf16_length = units;
  std::memcpy(object->text, text.data(), text.size());
  object->text[text.size()] = '\0';
  return object;
}

// Gives null for null, foreign objects and other types alike, which lets the public string
// functions handle all of these with one check.
const StringObject* as_string(CFTypeRef object) {
  auto* header = header_of(object);
  if (header == nullptr || header->type != TypeTag::String) return nullptr;
  return reinterpret_cast<const StringObject*>(header);
}

// ---- UUIDs ----

struct UuidObject {
  ObjectHeader header;
  CFUUIDBytes bytes;
};

void dealloc_uuid(ObjectHeader* header) { delete reinterpret_cast<UuidObject*>(header); }

const UuidObject* as_uuid(CFTypeRef object) {
  auto* header = header_of(object);
  if (header == nullptr || header->type != TypeTag::Uuid) return nullptr;
  return reinterpret_cast<const UuidObject*>(header);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- run loop internals (outside the anonymous namespace: the public types
// are forward-declared structs) ----

struct __CFRunLoopSource {
  ObjectHeader header;
  CFRunLoopSourceContext context;
  // A flag and not a counter: several signals that arrive before the loop gets to the source lead
  // to a single perform call.
  std::atomic<bool> signalled{false};
  // Goes from true to false once, in CFRunLoopSourceInvalidate, and is not set again.
  std::atomic<bool> valid{true};
};

// The mutex guards all the other members. Sources are shared between loops and threads, so their
// own flags are atomic instead.
struct __CFRunLoop {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<__CFRunLoopSource*> sources;  // retained
  bool stop_requested = false;
  // Remembers a wake-up until the next wait, so one that arrives while the loop is busy is not
  // lost.
  bool woken = false;
};

namespace {

void dealloc_source(ObjectHeader* header) { delete reinterpret_cast<__CFRunLoopSource*>(header); }

__CFRunLoopSource* as_source(CFTypeRef object) {
  auto* header = header_of(object);
  if (header == nullptr || header->type != TypeTag::RunLoopSource) return nullptr;
  return reinterpret_cast<__CFRunLoopSource*>(header);
}

// All live run loops, so that a source signalled from any thread can wake the
// loops it belongs to, and CFRunLoopStop on a finished thread's loop is harmless.
struct LoopRegistry {
  // This mutex is not held together with a loop's mutex: callers copy a shared_ptr or the whole
  // list, unlock, and only then lock a loop. Keeping to that rules out a deadlock between the two.
  std::mutex mutex;
  std::vector<std::shared_ptr<__CFRunLoop>> loops;
};
LoopRegistry& registry() {
  static auto* instance = new LoopRegistry;  // lives until exit; loops may be used late
  return *instance;
}

// Uses the raw pointer only as a key to compare, so a loop that is already gone yields null
// instead of being dereferenced. The returned shared_ptr keeps the loop alive even if its thread
// ends meanwhile.
std::shared_ptr<__CFRunLoop> find_loop(CFRunLoopRef loop) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& candidate : reg.loops) {
    if (candidate.get() == loop) return candidate;
  }
  return nullptr;
}

struct ThreadLoop {
  std::shared_ptr<__CFRunLoop> loop;
  ThreadLoop() : loop(std::make_shared<__CFRunLoop>()) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.loops.push_back(loop);
  }
  // Leaves the registry first, so that new lookups no longer find the loop, and then drops the
  // references that CFRunLoopAddSource took.
  ~ThreadLoop() {
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      std::erase(reg.loops, loop);
    }
    std::lock_guard lock(loop->mutex);
    for (auto* source : loop->sources) CFRelease(source);
    loop->sources.clear();
  }
};

// The caller must have set the signalled flag already. Taking each loop's mutex before notifying
// closes the gap between a loop testing its wait condition and going to sleep.
void wake_loops_with(__CFRunLoopSource* source) {
  std::vector<std::shared_ptr<__CFRunLoop>> loops;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    loops = reg.loops;
  }
  for (auto& loop : loops) {
    std::lock_guard lock(loop->mutex);
    if (std::find(loop->sources.begin(), loop->sources.end(), source) != loop->sources.end()) {
      loop->woken = true;
      loop->wake.notify_all();
    }
  }
}

}  // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef object) {
  auto* header = header_of(object);
  if (header == nullptr) std::abort();  // retaining null or a foreign pointer is a programming error
  // Relaxed order is enough here, since the caller already holds a reference that keeps the object
  // alive.
  if (header->retain_count.load(std::memory_order_relaxed) < kImmortal / 2) {
    header->retain_count.fetch_add(1, std::memory_order_relaxed);
  }
  return object;
}

void CFRelease(CFTypeRef object) {
  auto* header = header_of(object);
  if (header == nullptr) std::abort();
  if (header->retain_count.load(std::memory_order_relaxed) >= kImmortal / 2) return;
  // fetch_sub returns the previous count, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the object is
  // destroyed.
  if (header->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->magic = 0;
    header->dealloc(header);
  }
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  auto* header = header_of(object);
  return header == nullptr ? 0 : header->retain_count.load(std::memory_order_relaxed);
}

// Two nulls are not equal. Strings compare byte by byte, without Unicode normalization, and UUIDs
// by their bytes; run-loop sources are equal only to themselves.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return a != nullptr;
  if (auto* sa = as_string(a)) {
    auto* sb = as_string(b);
    return sb != nullptr && sa->byte_length == sb->byte_length && std::memcmp(sa->text, sb->text, sa->byte_length) == 0;
  }
  if (auto* ua = as_uuid(a)) {
    auto* ub = as_uuid(b);
    return ub != nullptr && std::memcmp(&ua->bytes, &ub->bytes, sizeof(CFUUIDBytes)) == 0;
  }
  return false;
}

// The allocator is ignored. ASCII only narrows which input is accepted, as the text is stored as
// UTF-8 either way. The caller owns the result and must release it.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cstr, CFStringEncoding encoding) {
  if (cstr == nullptr) return nullptr;
  std::string_view text(cstr);
  if (encoding == kCFStringEncodingASCII) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    }
  } else if (encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  return reinterpret_cast<CFStringRef>(make_string(text, false));
}

CFStringRef CFStringMakeConstantLiteral(const char* cstr) {
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, StringObject*> strings;
  };
  static auto* table = new Table;  // immortal strings live as long as the process
  std::lock_guard lock(table->mutex);
  auto [it, inserted] = table->strings.try_emplace(cstr, nullptr);
  // The null placeholder is filled in under the same lock, so other threads do not see it half
  // done. Text that make_string rejects keeps its null entry, and later calls return null too.
  if (inserted) it->second = make_string(cstr, true);
  return reinterpret_cast<CFStringRef>(it->second);
}

CFIndex CFStringGetLength(CFStringRef string) {
  auto* object = as_string(string);
  return object == nullptr ? 0 : object->utf16_length;
}

// The result leaves out the terminating NUL, so a buffer for CFStringGetCString needs one byte
// more. A negative length, or one whose triple would overflow, gives -1.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return -1;
  if (encoding == kCFStringEncodingASCII) return length;
  if (length > std::numeric_limits<CFIndex>::max() / 3) return -1;
  // A surrogate pair is two units but four bytes, which stays below the six allowed for it.
  return length * 3;  // one UTF-16 unit never needs more than three UTF-8 bytes
}

// All checks come before the copy, so a false result leaves the buffer untouched and text is never
// cut short.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  auto* object = as_string(string);
  if (object == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  if (encoding == kCFStringEncodingASCII) {
    for (std::size_t i = 0; i < object->byte_length; ++i) {
      if (static_cast<unsigned char>(object->text[i]) >= 0x80) return false;
    }
  } else if (encoding != kCFStringEncodingUTF8) {
    return false;
  }
  if (static_cast<std::size_t>(bufferSize) < object->byte_length + 1) return false;
  std::memcpy(buffer, object->text, object->byte_length + 1);
  return true;
}

// The pointer refers to the string's own storage and is valid only while the string is. Asking for
// ASCII gives null even when the text is plain ASCII.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  auto* object = as_string(string);
  if (object == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  return object->text;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  auto* object = new (std::nothrow) UuidObject{};
  if (object == nullptr) return nullptr;
  object->header.magic = kMagic;
  object->header.type = TypeTag::Uuid;
  object->header.retain_count.store(1, std::memory_order_relaxed);
  object->header.dealloc = &dealloc_uuid;
  object->bytes = bytes;
  return reinterpret_cast<CFUUIDRef>(object);
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidString) {
  auto* object = as_string(uuidString);
  if (object == nullptr) return nullptr;
  std::string_view text(object->text, object->byte_length);
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36) return nullptr;
  UInt8 raw[16];
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The digit groups have even lengths, so stepping by two lands exactly on these hyphen
    // positions and reading text[i + 1] stays within the 36 characters. The 32 digits fill raw
    // exactly.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    raw[out++] = static_cast<UInt8>(hi << 4 | lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, raw, sizeof(bytes));
  return CFUUIDCreateFromUUIDBytes(alloc, bytes);
}

// Anything that is not a UUID, null included, yields all-zero bytes instead of an error.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  auto* object = as_uuid(uuid);
  CFUUIDBytes bytes{};
  if (object != nullptr) bytes = object->bytes;
  return bytes;
}

// ---- run loop ----

const CFStringRef kCFRunLoopCommonModes = CFStringMakeConstantLiteral("kCFRunLoopCommonModes");
// The functions below ignore their mode argument, so a source added under one mode is also
// performed when the loop runs in another.
const CFStringRef kCFRunLoopDefaultMode = CFStringMakeConstantLiteral("kCFRunLoopDefaultMode");

// Creates and registers the thread's loop on first use. The pointer is not retained for the caller
// and stays valid until the thread exits.
CFRunLoopRef CFRunLoopGetCurrent(void) {
  thread_local ThreadLoop current;
  return current.loop.get();
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
  auto* src = as_source(source);
  if (loop == nullptr || src == nullptr || !src->valid.load()) return;
  auto shared = find_loop(loop);
  if (!shared) return;
  std::lock_guard lock(shared->mutex);
  if (std::find(shared->sources.begin(), shared->sources.end(), src) != shared->sources.end()) return;
  // This reference belongs to the list; CFRunLoopRemoveSource or the end of the loop's thread
  // gives it back.
  CFRetain(src);
  shared->sources.push_back(src);
  // A source signalled before it was added had no loop to wake at that time, so the wake-up is
  // made good here.
  if (src->signalled.load()) {
    shared->woken = true;
    shared->wake.notify_all();
  }
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
  auto* src = as_source(source);
  if (loop == nullptr || src == nullptr) return;
  auto shared = find_loop(loop);
  if (!shared) return;
  bool removed = false;
  {
    std::lock_guard lock(shared->mutex);
    auto it = std::find(shared->sources.begin(), shared->sources.end(), src);
    if (it != shared->sources.end()) {
      shared->sources.erase(it);
      removed = true;
    }
  }
  // Released after unlocking, so that a final release does not run the deallocator under the
  // loop's mutex.
  if (removed) CFRelease(src);
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
  auto shared = find_loop(loop);
  if (!shared) return;
  std::lock_guard lock(shared->mutex);
  shared->woken = true;
  shared->wake.notify_all();
}

void CFRunLoopStop(CFRunLoopRef loop) {
  auto shared = find_loop(loop);
  if (!shared) return;
  std::lock_guard lock(shared->mutex);
  // A stop that arrives before the loop runs is kept, so a stop racing with
  // the start of CFRunLoopRun is never lost.
  shared->stop_requested = true;
  shared->wake.notify_all();
}

// Runs the calling thread's loop until a stop, an empty source list, the deadline or, if asked
// for, one handled source. A zero or negative time still performs the sources already signalled
// before it reports a timeout.
SInt32 CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
  auto shared = find_loop(CFRunLoopGetCurrent());
  // The upper clamp of 1e9 seconds keeps the conversion to clock ticks from overflowing.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::clamp(seconds, 0.0, 1.0e9)));
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->stop_requested) {
      // Each stop request ends one run only; the next run starts with the flag clear.
      shared->stop_requested = false;
      return kCFRunLoopRunStopped;
    }
    if (shared->sources.empty()) return kCFRunLoopRunFinished;
    // Perform every signalled source; the lock is released around each call.
    bool handled = false;
    for (std::size_t i = 0; i < shared->sources.size(); ++i) {
      auto* src = shared->sources[i];
      // The flag is cleared before the call, so a signal raised during perform survives and causes
      // another call.
      if (!src->valid.load() || !src->signalled.exchange(false)) continue;
      // With the lock released, the callback or another thread may remove the source from the
      // list; this extra reference keeps it alive until the call returns.
      CFRetain(src);
      lock.unlock();
      if (src->context.perform != nullptr && src->valid.load()) src->context.perform(src->context.info);
      CFRelease(src);
      lock.lock();
      handled = true;
      // The loop's ++i wraps this value round to 0. A stop requested by a callback is therefore
      // noticed only after a scan finds nothing left to perform.
      i = static_cast<std::size_t>(-1);  // the list may have changed; scan again
      if (returnAfterSourceHandled) break;
    }
    // Returns without looking at stop_requested, so a stop made by the callback stays pending for
    // the next run.
    if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
    if (shared->stop_requested || shared->sources.empty()) continue;
    if (std::chrono::steady_clock::now() >= deadline) return kCFRunLoopRunTimedOut;
    // The flags are tested again under the lock, which catches a signal that came in after the
    // scan above.
    shared->wake.wait_until(lock, deadline, [&] {
      if (shared->woken || shared->stop_requested) return true;
      for (auto* src : shared->sources) {
        if (src->signalled.load()) return true;
      }
      return false;
    });
    shared->woken = false;
  }
}

// The long interval stands in for no timeout: if it does expire, the loop is simply entered again.
void CFRunLoopRun(void) {
  while (true) {
    const SInt32 result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e9, false);
    if (result == kCFRunLoopRunStopped || result == kCFRunLoopRunFinished) return;
  }
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext* context) {
  if (context == nullptr) return nullptr;
  auto* source = new (std::nothrow) __CFRunLoopSource{};
  if (source == nullptr) return nullptr;
  source->header.magic = kMagic;
  source->header.type = TypeTag::RunLoopSource;
  source->header.retain_count.store(1, std::memory_order_relaxed);
  source->header.dealloc = &dealloc_source;
  // The context is copied, so the caller's struct may be temporary, but info is kept as a bare
  // pointer and must outlive any perform call.
  source->context = *context;
  return source;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  auto* src = as_source(source);
  if (src == nullptr || !src->valid.load()) return;
  // The flag must be set before the wake-up, or a woken loop could find nothing to do and sleep
  // again.
  src->signalled.store(true);
  wake_loops_with(src);
}

// Clearing valid first stops new additions and performs; after that the source is taken off each
// loop. The caller needs a reference of its own, because removal drops those of the loops. A
// perform call already in progress is not waited for.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  auto* src = as_source(source);
  if (src == nullptr) return;
  src->valid.store(false);
  std::vector<std::shared_ptr<__CFRunLoop>> loops;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    loops = reg.loops;
  }
  for (auto& loop : loops) CFRunLoopRemoveSource(loop.get(), source, nullptr);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
  auto* src = as_source(source);
  return src != nullptr && src->valid.load();
}

}  // extern "C"
