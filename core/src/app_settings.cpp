#include "kestrella_core/app_settings.hpp"

#include <cmath>

namespace kestrella_core {

float apply_gain_rule(float gain) noexcept {
  if (!std::isfinite(gain)) return 1.0f;
  if (gain < GAIN_MIN) return GAIN_MIN;
  if (gain > GAIN_MAX) return GAIN_MAX;
  return gain;
}

json::Result<float> deserialize_gain(const json::Value& value) {
  // The float decoder converts with a range check: a double beyond the
  // float range becomes an infinity (never undefined behaviour), which the
  // rule then turns into 1.0.
  auto gain = json::decode<float>(value);
  if (!gain) return gain;
  return apply_gain_rule(*gain);
}

json::Result<AppSettings> AppSettings::from_value(const json::Value& value) {
  return json::read_record<AppSettings>(value);
}

json::Result<AppSettings> AppSettings::from_json(std::string_view text) {
  return json::read_record_text<AppSettings>(text);
}

json::Value AppSettings::to_value() const { return json::write_record(*this); }

std::string AppSettings::to_json() const { return json::write(to_value()); }

std::string AppSettings::debug_name() const { return json::debug_record(*this, json_name); }

}  // namespace kestrella_core
