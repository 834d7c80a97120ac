/*
 * Takes the virtual device away when the app bundle disappears. start() sets a watch on the bundle
 * path and returns false if that fails; the watch later calls on_bundle_removed().
 */
#include "kestrella_driver/plugin/app_watcher.hpp"

#include <string>

#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_logging/logger.hpp"
#include "macos_utils/vnode_watcher.hpp"
#include "platform/paths.h"

namespace kestrella_driver::plugin::app_watcher {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::app_watcher");
  return logger;
}

}  // namespace

void on_bundle_removed() {
  // Set before destroy_device(), so whatever runs during the teardown already sees the device as
  // removed.
  DEVICE_REMOVED.store(true);
  log()->info("App bundle disappeared — removing virtual device");
  state::destroy_device();
}

bool start() {
  const std::string bundle = platform::map_path(APP_BUNDLE_PATH);
  // The handle is dropped: the watch runs until the bundle is gone.
  const auto watch = macos_utils::vnode_watcher::watch_app_removal(bundle, WATCH_QUEUE_LABEL, on_bundle_removed);
  if (!watch) {
    log()->warn("Failed to start app watcher: {}", watch.error().message());
    return false;
  }
  return true;
}

}  // namespace kestrella_driver::plugin::app_watcher
