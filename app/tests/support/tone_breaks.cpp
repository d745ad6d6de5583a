#include "support/tone_breaks.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace brimtala::probe {

ToneBreaks tone_breaks(std::span<const float> x, double rate, double hz, float level,
                       size_t merge_frames) {
  std::vector<std::pair<size_t, bool>> events;  // (frame, is a hole)
  const auto cycle = static_cast<size_t>(rate / hz) + 2;
  for (size_t f = 0; f + cycle < x.size(); f += cycle / 4) {
    float peak = 0;
    for (size_t k = 0; k < cycle; ++k) peak = std::max(peak, std::fabs(x[f + k]));
    if (peak < level / 2) events.emplace_back(f, true);
  }
  // A sine obeys x[n+1] = 2 cos(w) x[n] - x[n-1]; a break upsets that by far more than rounding
  // to 16 bits or resampling by linear interpolation do.
  const double c = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  for (size_t n = 1; n + 1 < x.size(); ++n) {
    const double e = x[n + 1] - c * x[n] + x[n - 1];
    if (std::fabs(e) > 0.05 * level) events.emplace_back(n, false);
  }
  std::sort(events.begin(), events.end());
  ToneBreaks b;
  size_t last = 0;
  for (auto [f, hole] : events) {
    if (b.at.empty() || f >= last + merge_frames) {
      b.at.push_back(f);
      ++(hole ? b.holes : b.jumps);
    }
    last = f;  // a break that goes on is one break
  }
  return b;
}

}  // namespace brimtala::probe
