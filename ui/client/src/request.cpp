#include "kestrella_ui/client/request.hpp"

#include <cmath>

namespace kestrella_ui {

namespace json = kestrella_core::json;

std::string_view Request::command() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::json_tag; }, value);
}

json::Result<std::string> Request::encode() const {
  // The writer would put null for a float that is not finite; the daemon
  // must never see that, so such a request fails here.
  auto notFinite = [](std::string_view key, float v) -> std::optional<json::Error> {
    if (std::isfinite(v)) return std::nullopt;
    return json::Error{"cannot write a non-finite number for `" + std::string(key) + "`", std::nullopt};
  };
  std::optional<json::Error> error;
  if (const auto* set = std::get_if<Set>(&value); set && set->gain) error = notFinite("gain", *set->gain);
  if (const auto* volume = std::get_if<SetMasterVolume>(&value)) error = notFinite("volume", volume->volume);
  if (error) return std::unexpected(std::move(*error));
  // write() gives each 32-bit float its shortest 32-bit text (0.7f: 0.7).
  return json::write(json::write_tagged(value, "command"));
}

}  // namespace kestrella_ui
