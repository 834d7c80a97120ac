#pragma once
// The test seam of KestrellaAudioDeviceSeam.driver: lets a test stand in for
// the daemon while the plug-in runs inside the test process as the audio
// server would run it. Plain C so that the test never links the plug-in.

#include <stdbool.h>
#include <stdint.h>

extern "C" {

struct KestrellaDriverTestSeam {
  uint32_t version;
  // The settings cache the IO cycle reads, as the daemon connection fills it.
  void (*set_app_settings)(uint32_t pid, float gain, bool mute);
  void (*remove_app_settings)(uint32_t pid);
  // What the daemon connection does after registering with daemon `daemon_pid`,
  // against a ring of the test's own name.
  void (*attach_ring)(uint32_t daemon_pid, const char* shm_name);
  void (*detach_ring)(void);
  void (*set_native_sample_rate_mode)(bool on);
  void (*set_system_sleeping)(bool sleeping);
  uint32_t (*ring_write_count)(void);
  // Version 2: the ring name that the daemon connection's attachments use
  // (NULL or "" for the product's fixed name). Set before Initialize.
  void (*use_ring_name)(const char* shm_name);
};

inline constexpr uint32_t KESTRELLA_DRIVER_TEST_SEAM_VERSION = 2;
inline constexpr const char* KESTRELLA_DRIVER_TEST_SEAM_SYMBOL = "kestrella_driver_test_seam";

using KestrellaDriverTestSeamFn = const KestrellaDriverTestSeam* (*)(void);

}  // extern "C"
