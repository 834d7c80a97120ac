#pragma once
// What the audio server keeps across its own restarts: the default output
// device and each simulated device's volume and mute, in a small JSON file
//
//   {"default_output": "<uid>",
//    "devices": {"<uid>": {"volume": 0.45, "channel_volumes": [..],
//                          "virtual_main_volume": 0.3, "mute": false,
//                          "channel_mutes": [..]}}}
//
// written (temporary file, then rename) whenever one of them changes, and
// applied when the server starts again.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform_hal/model.hpp"

namespace platform::host {

// Takes group and other write access off the settings folder when it is
// this process's own, as the folders it makes are: whoever can write there
// can put a file in place of the settings, even an old one of root's. An
// earlier version made the folder under the caller's umask, so one that is
// already there may be open to everyone. Opened without following a link.
// Returns what it did or could not do (one line), empty when nothing was to
// be done.
std::string narrow_settings_folder(const std::filesystem::path& dir);

// The file's contents: an empty object when it is missing or unusable. A
// link, a FIFO or anything else that is not a regular file of root's (or of
// this process's user) is not read; `ignored` then says why.
nlohmann::json load_host_settings(const std::filesystem::path& file, std::string* ignored = nullptr);

// Writes `settings` whole (a reader sees the old file or the new one, never
// a part); false with the reason in `error` when it could not.
bool save_host_settings(const std::filesystem::path& file, const nlohmann::json& settings, std::string* error);

// `saved` with the current default output device and the volume and mute of
// every simulated device present; devices that are not present keep their
// entries. `record_default`: false while a remembered default device has
// not come back yet (its entry stays).
nlohmann::json capture_host_settings(hal::AudioSystemModel& model, const nlohmann::json& saved, bool record_default);

// Gives each simulated device present its remembered volume and mute, and
// makes the remembered default output device the default when it is
// present; returns that device's UID when it cannot be made the default
// (yet): not present, or not ready.
std::optional<std::string> apply_host_settings(hal::AudioSystemModel& model, const nlohmann::json& saved);

}  // namespace platform::host
