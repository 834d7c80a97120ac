#pragma once
// Watches "/Applications/Kestrella.app" and removes the virtual device once
// the application bundle is deleted.

#include <atomic>
#include <string_view>

namespace kestrella_driver::plugin::app_watcher {

inline constexpr std::string_view APP_BUNDLE_PATH = "/Applications/Kestrella.app";
inline constexpr std::string_view WATCH_QUEUE_LABEL = "io.kestrella.driver.app-watcher";

// Set once the bundle disappeared; never cleared. 'livn' reads its negation.
inline std::atomic<bool> DEVICE_REMOVED{false};

// Watches the (platform-mapped) application bundle; returns whether watching
// began. The watch lasts until the bundle is gone.
bool start();

// The removal callback: marks the device removed and destroys it.
void on_bundle_removed();

}  // namespace kestrella_driver::plugin::app_watcher
