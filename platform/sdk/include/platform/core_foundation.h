#pragma once
// The small part of the system's object/string library that Kestrella uses:
// reference-counted immutable strings, UUIDs, and a minimal run loop for the
// power-notification thread. Objects carry their own release function, so a
// string created inside the plug-in's shared object can be released by the
// host process and vice versa.

#include <cstdint>

#include "platform/core_audio_types.h"

extern "C" {

using CFIndex = long;
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFStringRef = const struct __CFString*;
using CFUUIDRef = const struct __CFUUID*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFRunLoopRef = struct __CFRunLoop*;
using CFRunLoopSourceRef = struct __CFRunLoopSource*;
using CFStringEncoding = UInt32;
using CFHashCode = unsigned long;
using CFTimeInterval = double;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
#define kCFAllocatorDefault nullptr

struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFIndex CFGetRetainCount(CFTypeRef object);

// Strings hold UTF-8; lengths are counted in UTF-16 code units as the real
// library does, so CFStringGetLength of "é" is 1.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cstr, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// Returns the internal UTF-8 text when it is available without conversion.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidString);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// Minimal run loop: sources are signalled from any thread and performed on
// the thread that runs the loop.
extern const CFStringRef kCFRunLoopCommonModes;
extern const CFStringRef kCFRunLoopDefaultMode;
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopRun(void);
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopWakeUp(CFRunLoopRef loop);

// Runs the current thread's loop for at most `seconds`; returns one of the
// kCFRunLoopRun* results. Modes are accepted and ignored: every source runs in
// every mode.
enum : SInt32 {
  kCFRunLoopRunFinished = 1,  // the loop has no sources
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4,
};
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);

// Version-0 sources: `perform(info)` runs on the loop's thread after
// CFRunLoopSourceSignal (from any thread). Only `info` and `perform` are used.
struct CFRunLoopSourceContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef rl, CFStringRef mode);
  void (*cancel)(void* info, CFRunLoopRef rl, CFStringRef mode);
  void (*perform)(void* info);
};
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef alloc, CFIndex order, CFRunLoopSourceContext* context);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// After invalidation the source is removed from every loop and never performs again.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

// Backs CFSTR: one immortal string per distinct literal text (CFRetain and
// CFRelease on it do nothing), so CFSTR("x") neither leaks nor needs a release.
CFStringRef CFStringMakeConstantLiteral(const char* cstr);

}  // extern "C"

// Constant string for a literal, as the real macro gives; releasing it is harmless.
#define CFSTR(literal) CFStringMakeConstantLiteral("" literal "")
