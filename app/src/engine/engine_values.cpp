// The engine's pure rules, kept apart from the audio layers so that they link on their own.
#include <cmath>

#include "engine/engine_state.h"

namespace brimtala {

float clamp_volume(float x, float low, float high) {
  if (std::isnan(x) || x < low) x = low;
  if (x > high) x = high;
  return x;
}

float sink_volume(float instance_volume, float master_volume) {
  return clamp_volume(instance_volume * master_volume, 0.0f, kMaxSinkVolume);
}

std::string stream_key(const std::optional<std::string>& device) {
  return device ? *device : std::string(kDefaultStreamKey);
}

}  // namespace brimtala
