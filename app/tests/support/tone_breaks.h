// Breaks in a recording of a steady sine: a stretch whose level falls below half the tone's
// (silence, faded or not) and a jump in the waveform (a cut, a splice out of phase, a click).
// Breaks closer than `merge_frames` are one break.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace brimtala::probe {

struct ToneBreaks {
  size_t holes = 0;        // breaks that start with the level under half the tone's
  size_t jumps = 0;        // breaks that start with the waveform off the sine's recurrence
  std::vector<size_t> at;  // the first frame of each break
};

ToneBreaks tone_breaks(std::span<const float> x, double rate, double hz, float level,
                       size_t merge_frames);

}  // namespace brimtala::probe
