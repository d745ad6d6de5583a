// The delay of a path between two capture endpoints, measured with clicks: a stream of ours
// plays a short click into a sink at a fixed period, one recorder hears it where it enters the
// path, another where it leaves, and each click is paired with its own arrival.
#pragma once

#include <cstddef>
#include <vector>

#include "support/audio_probe.h"

namespace brimtala::probe {

// A 1 ms click at `level` every `period_frames` frames, stereo at 48 kHz, into `sink`.
Result<audio::Stream> start_clicks(const audio::Device& sink, size_t period_frames,
                                   float level = 0.8f);

struct ClickDelays {
  std::vector<double> ms;  // one per paired click
  size_t expected = 0;     // clicks played in the span looked at
};

// The clicks heard by `in` in [from, to) of its frames, each paired with the first click that
// `out` heard after it within one period. Times are on each recorder's own frame clock, tied to
// the steady clock by the earliest buffer arrival within `tie_frames` of the click: a buffer
// arrives after its last frame, so the earliest is the closest bound, and both sides get the same
// kind of bound.
ClickDelays click_delays(const Recorder& in, size_t from, size_t to, const Recorder& out,
                         size_t period_frames, size_t tie_frames = 48000);

double median(std::vector<double> v);

}  // namespace brimtala::probe
