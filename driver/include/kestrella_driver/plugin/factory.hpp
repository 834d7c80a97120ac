#pragma once
// The plug-in's entry points: the factory the audio server calls when it loads
// the bundle, and the driver object it hands back.

#include "platform/audio_server_plugin.h"

#define KESTRELLA_DRIVER_EXPORT __attribute__((visibility("default")))

extern "C" {
// The driver reference, or null when `requested_type` is not the audio server
// plug-in type.
KESTRELLA_DRIVER_EXPORT void* AudioServerPlugInFactory(CFAllocatorRef allocator, CFUUIDRef requested_type);
// Sets up the plug-in's file logging and returns a new driver reference.
KESTRELLA_DRIVER_EXPORT void* kestrella_driver_create(void);
}

namespace kestrella_driver::plugin::factory {

// One block of 23 machine words: word 0 points at the block itself, words 1 to
// 22 are the operations. The block is at once the driver reference (a pointer
// to a pointer to the table) and the table. Never freed.
AudioServerPlugInDriverRef create_interface();

}  // namespace kestrella_driver::plugin::factory
