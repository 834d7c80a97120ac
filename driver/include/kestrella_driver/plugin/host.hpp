#pragma once
// The thin wrapper around the host interface that the audio server hands the
// plug-in at Initialize. The plug-in only ever calls PropertiesChanged.

#include <cstdint>

#include "platform/audio_server_plugin.h"

namespace kestrella_driver::plugin::host {

struct AudioServerPlugInHostInterface {
  // -50 without a host reference; otherwise the host's own status.
  static OSStatus notify_properties_changed(AudioServerPlugInHostRef host, AudioObjectID object_id,
                                            std::uint32_t address_count, const AudioObjectPropertyAddress* addresses);
};

}  // namespace kestrella_driver::plugin::host
