#pragma once
// What every benchmark program reports its samples with.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace kestrella_bench {

// The p-th percentile (0..100) of the samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = std::size_t(std::min(double(v.size() - 1), p / 100.0 * double(v.size() - 1) + 0.5));
  return v[at];
}

// A steady-clock span in milliseconds.
inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace kestrella_bench
