/*
 * Creates the one shared provider on the first call to shared().
 */
#include "kestrella_ui/audio_device_icon_provider.hpp"

namespace kestrella_ui {

AudioDeviceIconProvider& AudioDeviceIconProvider::shared() {
  static AudioDeviceIconProvider provider;
  return provider;
}

}  // namespace kestrella_ui
