/*
 * Plays periodic clicks and measures how long each one takes to get from one recorder to another.
 * Both recorders' rising edges above 0.3 on channel 0 are found, and each edge frame is turned
 * into milliseconds from one shared steady-clock epoch. Each input edge is then paired with the
 * next output edge by a single forward index. That walk relies on the output edges being in
 * ascending order, which is how `rising_edges` finds them.
 */
#include "support/click_delay.h"

#include <algorithm>
#include <functional>

namespace brimtala::probe {

namespace {

constexpr size_t kClickFrames = 48;  // 1 ms
constexpr float kThreshold = 0.3f;

// Every 16th frame within `tie` of `f` gives a bound on when frame 0 was captured: its buffer's
// arrival less its own offset. The minimum is the tightest bound. For example, at 48 kHz, frame
// 4800 arriving 150 ms after the epoch gives 50 ms, so frame 9600 comes out at 250 ms. The loop
// stops at the first frame not yet recorded.
double frame_time_ms(const Recorder& r, size_t f, Clock::time_point epoch, size_t tie) {
  const double rate = r.rate();
  double best = 1e300;
  const size_t lo = f > tie ? f - tie : 0;
  for (size_t g = lo; g < f + tie; g += 16) {
    auto at = r.arrival_of(g);
    if (!at) break;
    const double ms =
        std::chrono::duration<double, std::milli>(*at - epoch).count() - 1000.0 * g / rate;
    best = std::min(best, ms);
  }
  return best + 1000.0 * f / rate;
}

std::vector<size_t> rising_edges(const Recorder& r, size_t from, size_t to) {
  std::vector<size_t> at;
  const std::vector<float> x = r.channel(0, from, to);
  for (size_t k = 1; k < x.size(); ++k) {
    if (x[k] > kThreshold && x[k - 1] <= kThreshold) at.push_back(from + k);
  }
  return at;
}

}  // namespace

Result<audio::Stream> start_clicks(const audio::Device& sink, size_t period_frames, float level) {
  auto s = audio::build_output_stream(
      sink, audio::StreamRequest{2, 48000, 20},
      std::function<void(std::span<float>)>(
          [n = size_t{0}, period_frames, level](std::span<float> out) mutable {
            // One frame takes two samples, and `n` counts frames across callbacks because the
            // lambda is mutable. With a period of 4800, frames 0–47, 4800–4847 and so on are at
            // `level`.
            for (size_t i = 0; i + 1 < out.size(); i += 2, ++n) {
              out[i] = out[i + 1] = (n % period_frames) < kClickFrames ? level : 0.0f;
            }
          }),
      nullptr);
  if (!s) return Err{s.error()};
  // When play fails, its error is returned and the stream is dropped.
  if (auto st = s.value().play(); !st) return Err{st.error()};
  return std::move(s).value();
}

ClickDelays click_delays(const Recorder& in, size_t from, size_t to, const Recorder& out,
                         size_t period_frames, size_t tie_frames) {
  const auto epoch = Clock::now();
  const double period_ms = 1000.0 * static_cast<double>(period_frames) / in.rate();
  const auto heard_out = rising_edges(out, 0, out.frames());
  std::vector<double> out_ms;
  for (size_t f : heard_out) out_ms.push_back(frame_time_ms(out, f, epoch, tie_frames));
  ClickDelays d;
  // Rounds to the nearest click: a span of 10000 frames with a period of 4800 gives (10000 + 2400)
  // / 4800 = 2.
  d.expected = (to - from + period_frames / 2) / period_frames;
  size_t j = 0;
  for (size_t f : rising_edges(in, from, to)) {
    const double t = frame_time_ms(in, f, epoch, tie_frames);
    while (j < out_ms.size() && out_ms[j] < t - 1.0) ++j;
    if (j == out_ms.size()) break;
    if (out_ms[j] - t < period_ms) d.ms.push_back(out_ms[j] - t);
  }
  return d;
}

// Takes the upper middle value for even sizes; an empty set gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace brimtala::probe
