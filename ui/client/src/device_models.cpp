/*
 * Hands a device switching strategy to the core JSON code for its wire text.
 */
#include "kestrella_ui/client/device_models.hpp"

namespace kestrella_ui {

std::string_view wireText(DeviceSwitchingStrategy strategy) noexcept {
  return kestrella_core::json::enum_wire(strategy);
}

}  // namespace kestrella_ui
