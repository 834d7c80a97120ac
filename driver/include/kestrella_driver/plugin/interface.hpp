/*
 * Gives the audio server its way into the plug-in: the functions that fill words 1 to 22 of the
 * driver block the factory builds. The host reaches them through that table, first for references
 * and initialization, then for clients and properties, and during playback for the IO cycle.
 * Property calls arrive on ordinary threads, while the IO operations run on the host's real-time
 * thread and must not wait. Within a cycle, a client's own samples are handled before mixing and
 * the mixed samples afterwards.
 */
#pragma once
// The plug-in's driver interface: the 22 operations the audio server calls.

#include <cstdint>

#include "platform/audio_server_plugin.h"

namespace kestrella_driver::plugin::interface {

// Frames per IO call above which DoIOOperation refuses with 'nope'.
inline constexpr std::uint32_t MAX_IO_FRAMES = 65536;
// Below this magnitude a sample counts as silence (activity test).
inline constexpr float ACTIVITY_THRESHOLD = 0.0001f;
// A gain within this distance of 1.0 is unity.
inline constexpr float UNITY_TOLERANCE = 0.001f;
// The activity test looks at no more than this many samples.
inline constexpr std::uint32_t ACTIVITY_WINDOW = 256;

// Static members have no hidden object argument, so their addresses fit the table's C function
// pointers. Changing a signature here breaks that match.
struct AudioServerPlugInInterface {
  // By COM rules a successful query hands out a reference that the caller gives back through
  // Release. The block itself is never freed, whatever the count.
  static HRESULT query_interface_impl(void* driver, REFIID uuid, LPVOID* out_interface);
  static ULONG add_ref_impl(void* driver);
  static ULONG release_impl(void* driver);
  // Property announcements need the host reference that arrives here; without one,
  // notify_properties_changed returns -50.
  static OSStatus initialize_impl(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  static OSStatus create_device_impl(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                                     const AudioServerPlugInClientInfo* client_info, AudioObjectID* out_device_id);
  static OSStatus destroy_device_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id);
  // The client info pairs a client id with its process. IO calls carry only the id, so
  // per-application settings depend on this pairing.
  static OSStatus add_device_client_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id,
                                         const AudioServerPlugInClientInfo* client_info);
  static OSStatus remove_device_client_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id,
                                            const AudioServerPlugInClientInfo* client_info);
  // The host makes this call, or the abort below, in answer to a configuration change request;
  // this plug-in only ever calls PropertiesChanged.
  static OSStatus perform_device_configuration_change_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id,
                                                           UInt64 action, void* info);
  static OSStatus abort_device_configuration_change_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id,
                                                         UInt64 action, void* info);
  static Boolean has_property_impl(AudioServerPlugInDriverRef driver, AudioObjectID object_id, pid_t client_pid,
                                   const AudioObjectPropertyAddress* address);
  static OSStatus is_property_settable_impl(AudioServerPlugInDriverRef driver, AudioObjectID object_id,
                                            pid_t client_pid, const AudioObjectPropertyAddress* address,
                                            Boolean* out_settable);
  static OSStatus get_property_data_size_impl(AudioServerPlugInDriverRef driver, AudioObjectID object_id,
                                              pid_t client_pid, const AudioObjectPropertyAddress* address,
                                              UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
  // data_size is the room in out_data, out_size the bytes written. A string property writes an
  // 8-byte reference that the receiver owns.
  static OSStatus get_property_data_impl(AudioServerPlugInDriverRef driver, AudioObjectID object_id, pid_t client_pid,
                                         const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                         const void* qualifier, UInt32 data_size, UInt32* out_size, void* out_data);
  static OSStatus set_property_data_impl(AudioServerPlugInDriverRef driver, AudioObjectID object_id, pid_t client_pid,
                                         const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                         const void* qualifier, UInt32 data_size, const void* data);
  // Starts and stops come per client: with two clients playing, the first stop must not silence
  // the other.
  static OSStatus start_io_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id, UInt32 client_id);
  static OSStatus stop_io_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id, UInt32 client_id);
  // Sample time and host time name the same instant; a changed seed tells the host that earlier
  // pairs belong to an old time line.
  static OSStatus get_zero_time_stamp_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id, UInt32 client_id,
                                           Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
  // In place means the result is left in the main buffer, with no secondary buffer needed.
  static OSStatus will_do_io_operation_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id,
                                            UInt32 client_id, UInt32 operation, Boolean* out_will_do,
                                            Boolean* out_in_place);
  static OSStatus begin_io_operation_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id, UInt32 client_id,
                                          UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
  // The limit is on frames, not samples: 65536 frames pass and 65537 are refused.
  static OSStatus do_io_operation_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id,
                                       AudioObjectID stream_id, UInt32 client_id, UInt32 operation, UInt32 frames,
                                       const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                                       void* secondary_buffer);
  static OSStatus end_io_operation_impl(AudioServerPlugInDriverRef driver, AudioObjectID device_id, UInt32 client_id,
                                        UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
};

// The two audio steps of the IO cycle, on `samples` interleaved samples.
// Real-time safe: no blocking lock, no allocation, no system call.
OSStatus process_output(UInt32 client_id, float* buffer, std::size_t samples) noexcept;
// Takes no client id because the mix already combines the clients. The count is frames times
// channels, so 512 stereo frames are 1024 samples.
OSStatus write_mix(const float* buffer, std::size_t samples) noexcept;

}  // namespace kestrella_driver::plugin::interface
