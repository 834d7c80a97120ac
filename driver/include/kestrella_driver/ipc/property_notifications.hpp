#pragma once
// Tells the host which of the device's properties changed, in fixed groups.
// Each announcement is one PropertiesChanged call for one object with one
// address (element 0). Used by the property setters and by the daemon's
// pushes.

#include "platform/audio_server_plugin.h"

namespace kestrella_driver::ipc::notifications {

// Device 'volm' then volume control 'lcsv' (output scope); needs a host and a
// device, else does nothing.
void notify_volume_property_changed();
// Device 'mute' then mute control 'bcvl' (output scope).
void notify_mute_property_changed();
// Device 'livn' (global scope), used to make the applications re-read the
// device.
void notify_device_alive_changed();

}  // namespace kestrella_driver::ipc::notifications

namespace kestrella_driver::ipc::audio_format {

// One PropertiesChanged call when a host reference exists.
void notify_property_changed(AudioObjectID object_id, const AudioObjectPropertyAddress& address);
// Device 'nsrt' and 'asrt' (global), then output stream 'sfmt' and 'pft '
// (output); nothing without a device.
void notify_sample_rate_property_changed();
// Output stream 'sfma' then 'pfta' (output).
void notify_available_formats_changed();
// Device 'fsiz' then 'ring' (global); nothing without a device.
void notify_buffer_size_property_changed();
// Device 'slay' (global); nothing without a device.
void notify_stream_configuration_changed();

}  // namespace kestrella_driver::ipc::audio_format
