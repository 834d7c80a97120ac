/*
 * Passes property changes to the host's PropertiesChanged callback and hands back the status it
 * returns.
 */
#include "kestrella_driver/plugin/host.hpp"

#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::host {

OSStatus AudioServerPlugInHostInterface::notify_properties_changed(AudioServerPlugInHostRef host,
                                                                   AudioObjectID object_id, std::uint32_t address_count,
                                                                   const AudioObjectPropertyAddress* addresses) {
  static const auto log = kestrella_logging::logger("kestrella_driver::plugin::host");
  // The host pointer is tested before its member is read. A missing host or callback gives
  // kAudio_ParamError, so callers get a status instead of a crash and may ignore it.
  if (host == nullptr || host->PropertiesChanged == nullptr) {
    log->error("Cannot notify properties changed: null host reference");
    return kAudio_ParamError;
  }
  log->debug("Notifying host about {} property change(s) for object {}", address_count, object_id);
  return host->PropertiesChanged(host, object_id, address_count, addresses);
}

}  // namespace kestrella_driver::plugin::host
