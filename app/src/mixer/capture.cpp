// Microphone path: capture buffers into the FIFO, and the resampler that reads it on the mix
// clock. Built with -ffp-contract=off: the interpolation is defined operation by operation.
#include <algorithm>
#include <cmath>

#include "mixer/callbacks.h"
#include "platform/fatal.h"

namespace brimtala::mixer {

void SampleFifo::reserve(size_t n) {
  if (n <= buf_.size()) return;
  size_t cap = buf_.empty() ? 1 : buf_.size();
  while (cap < n) cap *= 2;
  std::vector<float> next(cap);
  for (size_t k = 0; k < size_; ++k) next[k] = (*this)[k];
  buf_ = std::move(next);
  head_ = 0;
  mask_ = cap - 1;
}

namespace {
void drop_queued(MixerShared& s, size_t least, size_t most);
}  // namespace

void push_input_frames(const std::shared_ptr<MixerShared>& shared, std::span<const float> samples,
                       size_t channels, size_t frame_cap) {
  MixerShared& s = *shared;
  std::lock_guard lock(s.mutex);
  if (channels == 0) fatal("microphone capture buffer with a channel count of 0");
  SampleFifo& fifo = s.mic_fifo;
  const size_t frames = (samples.size() + channels - 1) / channels;
  fifo.reserve(fifo.size() + 2 * frames);
  for (size_t i = 0; i < samples.size(); i += channels) {
    const float left = samples[i];
    const float right = (channels > 1 && i + 1 < samples.size()) ? samples[i + 1] : left;
    fifo.push_back(left);
    fifo.push_back(right);
  }
  // The position is not moved back for the frames trimmed: it jumps ahead in the audio, which
  // is what a queue that overflows needs.
  MicDelay& c = s.mic_delay;
  c.capture[c.bucket] = std::max(c.capture[c.bucket], frames);
  c.consumed = 0.0;
  const size_t cap = 2 * frame_cap;
  if (fifo.size() <= cap) return;
  const size_t over = (fifo.size() - cap + 1) / 2;
  // Cut where the audio matches and cross-faded, as a drop is, unless a refill or a cross-fade is
  // under way or the queue is too short for one.
  if (!c.refilling && s.mic_conceal.fade_at == kConcealFade &&
      fifo.size() / 2 > static_cast<size_t>(s.mic_pos) + over + 2 * kConcealFade + 2) {
    drop_queued(s, over, over + kConcealMinPeriod);
    ++c.drops;
  } else {
    fifo.pop_front(2 * over);
  }
}

void on_mic_input(const MicInputCtx& ctx, std::span<const float> samples) {
  push_input_frames(ctx.shared, samples, ctx.channels, ctx.frame_cap);
}

namespace {
// The integer formats need a float copy; one buffer per capture thread, reused, keeps the
// callback from allocating once it has seen its largest buffer.
std::vector<float>& scratch(size_t n) {
  thread_local std::vector<float> buf;
  buf.resize(n);
  return buf;
}
}  // namespace

void on_mic_input(const MicInputCtx& ctx, std::span<const int16_t> samples) {
  std::vector<float>& f = scratch(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) f[i] = static_cast<float>(samples[i]) / 32767.0f;
  push_input_frames(ctx.shared, f, ctx.channels, ctx.frame_cap);
}

void on_mic_input(const MicInputCtx& ctx, std::span<const uint16_t> samples) {
  std::vector<float>& f = scratch(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    f[i] = (static_cast<float>(samples[i]) - 32768.0f) * 0x1p-15f;
  }
  push_input_frames(ctx.shared, f, ctx.channels, ctx.frame_cap);
}

Frame next_mic_frame(MixerShared& s) {
  return next_mic_frame(s, static_cast<double>(s.mic_rate) / kMixRate);
}

namespace {

// The next frame into `out`, or false when fewer than two frames lie ahead (nothing is changed
// then). The render path calls this once a frame: one check serves both the test and the read.
inline bool take_mic_frame(MixerShared& s, double step, Frame& out) {
  SampleFifo& fifo = s.mic_fifo;
  const size_t n = fifo.size();
  if (n < 4) return false;
  // The position is never negative, so the conversion is floor().
  const auto e = static_cast<size_t>(s.mic_pos);
  if (e + 1 >= n / 2) return false;
  const auto frac = static_cast<float>(s.mic_pos - static_cast<double>(e));
  const float l0 = fifo[2 * e], r0 = fifo[2 * e + 1];
  const float l1 = fifo[2 * e + 2], r1 = fifo[2 * e + 3];
  out = Frame{(l1 - l0) * frac + l0, (r1 - r0) * frac + r0};
  s.mic_pos = s.mic_pos + step;
  while (s.mic_pos >= 1.0 && fifo.size() >= 5) {
    fifo.pop_front(2);
    s.mic_pos -= 1.0;
  }
  return true;
}

}  // namespace

Frame next_mic_frame(MixerShared& s, double step) {
  Frame f{};
  take_mic_frame(s, step, f);
  return f;
}

double mic_step(const MixerShared& s) {
  return static_cast<double>(s.mic_rate) / kMixRate * (1.0 + s.mic_delay.correction);
}

double mic_depth(const MixerShared& s) {
  return static_cast<double>(s.mic_fifo.size() / 2) - 1.0 - s.mic_pos;
}

namespace {

// The burst the memory holds: the largest of its buckets.
double remembered_burst(const MicDelay& c) {
  double burst = 0.0;
  for (size_t k = 0; k < kMicMemoryBuckets; ++k) {
    burst = std::max({burst, c.burst[k], static_cast<double>(c.capture[k])});
  }
  return burst;
}

double needed_target(const MixerShared& s) {
  const double frames_per_ms = static_cast<double>(s.mic_rate) / 1000.0;
  return std::min(remembered_burst(s.mic_delay) + kMicMarginMs * frames_per_ms,
                  kMicMaxTargetMs * frames_per_ms);
}

// Raised at once to what the memory shows; lowered slowly, and only after a calm spell.
void retarget(MixerShared& s) {
  MicDelay& c = s.mic_delay;
  const double needed = needed_target(s);
  if (needed >= c.target) {
    c.target = needed;
  } else if (c.calm_frames >= kMicCalmFrames) {
    const double step = kMicLowerMsPerWindow * static_cast<double>(s.mic_rate) / 1000.0;
    c.target = std::max(needed, c.target - step);
  }
}

// Normalised likeness of two mono stretches of kConcealMatch frames, read through `a` and `b`.
template <class A, class B>
double likeness(A a, B b) {
  double ab = 0.0, aa = 1e-12, bb = 1e-12;
  for (size_t j = 0; j < kConcealMatch; j += 2) {
    const double x = a(j), y = b(j);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// Of the lags in [lo, hi], the one whose stretch is most like the reference: every other lag
// first, then the neighbours of the best.
template <class Score>
size_t best_lag(size_t lo, size_t hi, Score score) {
  size_t best = lo;
  double best_score = -2.0;
  for (size_t lag = lo; lag <= hi; lag += 2) {
    if (const double v = score(lag); v > best_score) best_score = v, best = lag;
  }
  for (size_t lag : {best - 1, best + 1}) {
    if (lag < lo || lag > hi) continue;
    if (const double v = score(lag); v > best_score) best_score = v, best = lag;
  }
  return best;
}

constexpr size_t kHistoryMask = kConcealHistory - 1;

float history_mono(const MicConceal& k, size_t at) {
  const size_t f = at & kHistoryMask;
  return k.history[2 * f] + k.history[2 * f + 1];
}

float fifo_mono(const SampleFifo& q, size_t frame) { return q[2 * frame] + q[2 * frame + 1]; }

bool readable(const MixerShared& s) {
  const size_t n = s.mic_fifo.size();
  return n >= 4 && static_cast<size_t>(s.mic_pos) + 1 < n / 2;
}

void remember(MicConceal& k, Frame f) {
  k.history[2 * k.at] = f.left;
  k.history[2 * k.at + 1] = f.right;
  k.at = (k.at + 1) & kHistoryMask;
}

// The queue ran dry: the stretch to repeat is the period most like the last output.
void start_refill(MixerShared& s) {
  MicDelay& c = s.mic_delay;
  MicConceal& k = s.mic_conceal;
  c.refilling = true;
  ++c.refills;
  c.calm_frames = 0;
  k.run = 0;
  k.fade_at = kConcealFade;
  const size_t end = k.at + kConcealHistory;  // read backwards without going below 0
  k.period = best_lag(kConcealMinPeriod, kConcealMaxPeriod, [&](size_t lag) {
    return likeness([&](size_t j) { return history_mono(k, end - kConcealMatch + j); },
                    [&](size_t j) { return history_mono(k, end - kConcealMatch - lag + j); });
  });
}

// The repeated stretch at the level of frame `run` of a refill: full, then faded out.
Frame repeated(const MicConceal& k, size_t at, size_t run) {
  const size_t from = (at + kConcealHistory - k.period) & kHistoryMask;
  const Frame f{k.history[2 * from], k.history[2 * from + 1]};
  if (run < kConcealHold) return f;
  if (run >= kConcealHold + kConcealFadeOut) return {};
  const float g = static_cast<float>(kConcealHold + kConcealFadeOut - run) / kConcealFadeOut;
  return {f.left * g, f.right * g};
}

Frame concealed_frame(MixerShared& s) {
  MicConceal& k = s.mic_conceal;
  const size_t from = (k.at + kConcealHistory - k.period) & kHistoryMask;
  const Frame out = repeated(k, k.at, k.run);
  // Kept at full level in the history, so that the stretch repeats as it was.
  remember(k, Frame{k.history[2 * from], k.history[2 * from + 1]});
  if (k.run < kConcealHold + kConcealFadeOut) ++s.mic_delay.concealed;
  ++k.run;
  return out;
}

// The next kConcealFade frames of what was playing go into the fade buffer, from `next`.
template <class Next>
void fill_fade(MicConceal& k, Next next) {
  for (size_t j = 0; j < kConcealFade; ++j) {
    const Frame f = next(j);
    k.fade[2 * j] = f.left;
    k.fade[2 * j + 1] = f.right;
  }
  k.fade_at = 0;
}

// The queue holds its target again: the audio comes back at the offset, within one repeated
// stretch, that goes on best from what the refill was playing, and is cross-faded in.
void end_refill(MixerShared& s) {
  MicDelay& c = s.mic_delay;
  MicConceal& k = s.mic_conceal;
  c.refilling = false;
  const double step = mic_step(s);
  const auto e = static_cast<size_t>(s.mic_pos);
  const size_t frames = s.mic_fifo.size() / 2;
  const auto period_in = static_cast<size_t>(static_cast<double>(k.period) * step);
  if (k.run < kConcealHold && frames > e + period_in + kConcealMatch + 2) {
    // The repeated stretch goes on from `at`, one period back in the history.
    const size_t from = k.at + kConcealHistory - k.period;
    const size_t skip = best_lag(0, period_in, [&](size_t lag) {
      return likeness(
          [&](size_t j) {
            return history_mono(k, from + static_cast<size_t>(static_cast<double>(j) / step));
          },
          [&](size_t j) { return fifo_mono(s.mic_fifo, e + lag + j); });
    });
    s.mic_fifo.pop_front(2 * skip);
  }
  // What the refill would have played next fades out under the audio. Frames past one period
  // ahead repeat the period again.
  fill_fade(k, [&](size_t j) { return repeated(k, k.at + j % k.period, k.run + j); });
}

// Drops between `least` and `most` queued frames, as many as make what follows match what was
// about to play, which fades out under it.
void drop_queued(MixerShared& s, size_t least, size_t most) {
  const double step = mic_step(s);
  const SampleFifo& q = s.mic_fifo;
  const auto e = static_cast<size_t>(s.mic_pos);
  const size_t drop = best_lag(least, most, [&](size_t lag) {
    return likeness([&](size_t j) { return fifo_mono(q, e + j); },
                    [&](size_t j) { return fifo_mono(q, e + lag + j); });
  });
  fill_fade(s.mic_conceal, [&](size_t j) {
    const double at = s.mic_pos + static_cast<double>(j) * step;
    const auto i = static_cast<size_t>(at);
    const auto frac = static_cast<float>(at - static_cast<double>(i));
    return Frame{(q[2 * i + 2] - q[2 * i]) * frac + q[2 * i],
                 (q[2 * i + 3] - q[2 * i + 1]) * frac + q[2 * i + 1]};
  });
  s.mic_fifo.pop_front(2 * drop);
}

}  // namespace

double mic_target(const MixerShared& s) { return std::max(s.mic_delay.target, needed_target(s)); }

bool mic_plays(MixerShared& s) {
  MicDelay& c = s.mic_delay;
  if (c.refilling && readable(s) && mic_depth(s) >= mic_target(s)) end_refill(s);
  return !c.refilling;
}

Frame next_mic_output(MixerShared& s, double step) {
  MicConceal& k = s.mic_conceal;
  Frame f;
  if (s.mic_delay.refilling || !take_mic_frame(s, step, f)) {
    if (!s.mic_delay.refilling) start_refill(s);
    return concealed_frame(s);
  }
  if (k.fade_at < kConcealFade) {
    const float a = static_cast<float>(k.fade_at + 1) / (kConcealFade + 1);
    f.left = k.fade[2 * k.fade_at] * (1.0f - a) + f.left * a;
    f.right = k.fade[2 * k.fade_at + 1] * (1.0f - a) + f.right * a;
    ++k.fade_at;
  }
  // What was heard, so that a refill right after a cross-fade goes on from it.
  remember(k, f);
  return f;
}

void control_mic_delay(MixerShared& s, size_t frames) {
  MicDelay& c = s.mic_delay;
  const double depth = mic_depth(s);
  // A refill reads nothing from the queue.
  if (!c.refilling) c.consumed += static_cast<double>(frames) * mic_step(s);
  c.burst[c.bucket] = std::max(c.burst[c.bucket], c.consumed);
  c.calm_frames += frames;
  c.bucket_frames += frames;
  if (c.bucket_frames >= kMicBucketFrames) {
    c.bucket_frames = 0;
    c.bucket = (c.bucket + 1) % kMicMemoryBuckets;
    c.burst[c.bucket] = 0.0;
    c.capture[c.bucket] = 0;
  }
  if (c.window_frames == 0) {
    c.window_min = c.window_max = depth;
  } else {
    c.window_min = std::min(c.window_min, depth);
    c.window_max = std::max(c.window_max, depth);
  }
  c.window_frames += frames;
  if (c.window_frames < kMicControlWindow) return;

  const double window_s = static_cast<double>(c.window_frames) / kMixRate;
  const double frames_per_ms = static_cast<double>(s.mic_rate) / 1000.0;
  const double floor = c.window_min;
  const bool flowing = c.window_max > 0.0;
  c.window_frames = 0;
  // No microphone audio came in this window (none is open, or it stopped): nothing to hold,
  // and an integral wound up meanwhile would only throw the next start off.
  if (!flowing) return;
  retarget(s);

  const double error_frames = floor - c.target;
  // Not in a refill or a cross-fade, which would start from audio other than what is heard.
  const bool fading = s.mic_conceal.fade_at < kConcealFade;
  if (error_frames > kMicDropAboveMs * frames_per_ms && !c.refilling && !fading) {
    // The stall that queued this audio has already made its gap; playing it late would only keep
    // the delay.
    // Up to 5 ms fewer, so as to splice where the audio matches.
    const auto excess = static_cast<size_t>(error_frames);
    drop_queued(s, excess - std::min(excess, kConcealMinPeriod), excess);
    ++c.drops;
    return;
  }
  const double error_s = error_frames / static_cast<double>(s.mic_rate);
  c.integral = std::clamp(c.integral + kMicGainI * error_s * window_s, -kMicMaxCorrection,
                          kMicMaxCorrection);
  c.correction =
      std::clamp(kMicGainP * error_s + c.integral, -kMicMaxCorrection, kMicMaxCorrection);
}

void reset_microphone(MixerShared& s, uint32_t rate) {
  s.mic_rate = rate;
  s.mic_fifo.clear();
  s.mic_pos = 0.0;
  s.mic_delay = MicDelay{};
  s.mic_conceal = MicConceal{};
}

}  // namespace brimtala::mixer
