#include "kestrella_core/audio.hpp"

#include <cmath>

namespace kestrella_core::audio {

std::optional<SampleRate> sample_rate_from_f64(double rate) noexcept {
  // Compared in double precision: no conversion of the input, so a NaN or
  // an infinity simply matches nothing.
  for (SampleRate candidate : SUPPORTED_SAMPLE_RATES) {
    if (std::fabs(rate - static_cast<double>(hz(candidate))) < 0.5) return candidate;
  }
  return std::nullopt;
}

std::string_view debug_name(BitDepth depth) noexcept { return json::enum_debug(depth); }

}  // namespace kestrella_core::audio
