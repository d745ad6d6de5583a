// Microphone path: capture buffers into the FIFO, and the resampler that reads it on the mix
// clock. Built with -ffp-contract=off: the interpolation is defined operation by operation.
#include <algorithm>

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
  s.mic_delay.capture_max = std::max(s.mic_delay.capture_max, frames);
  const size_t cap = 2 * frame_cap;
  if (fifo.size() > cap) fifo.pop_front((fifo.size() - cap + 1) & ~size_t{1});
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

Frame next_mic_frame(MixerShared& s, double step) {
  SampleFifo& fifo = s.mic_fifo;
  const size_t n = fifo.size();
  if (n < 4) return {};
  // The position is never negative, so the conversion is floor().
  const auto e = static_cast<size_t>(s.mic_pos);
  if (e + 1 >= n / 2) return {};
  const auto frac = static_cast<float>(s.mic_pos - static_cast<double>(e));
  const float l0 = fifo[2 * e], r0 = fifo[2 * e + 1];
  const float l1 = fifo[2 * e + 2], r1 = fifo[2 * e + 3];
  const Frame out{(l1 - l0) * frac + l0, (r1 - r0) * frac + r0};
  s.mic_pos = s.mic_pos + step;
  while (s.mic_pos >= 1.0 && fifo.size() >= 5) {
    fifo.pop_front(2);
    s.mic_pos -= 1.0;
  }
  return out;
}

double mic_step(const MixerShared& s) {
  return static_cast<double>(s.mic_rate) / kMixRate * (1.0 + s.mic_delay.correction);
}

double mic_depth(const MixerShared& s) {
  return static_cast<double>(s.mic_fifo.size() / 2) - 1.0 - s.mic_pos;
}

double mic_target(const MixerShared& s) {
  const size_t burst = std::max(s.mic_delay.capture_max, s.mic_delay.capture_max_before);
  return static_cast<double>(burst) +
         s.mic_delay.margin_ms * static_cast<double>(s.mic_rate) / 1000.0;
}

bool mic_plays(MixerShared& s) {
  MicDelay& c = s.mic_delay;
  if (c.refilling && mic_depth(s) >= mic_target(s)) c.refilling = false;
  return !c.refilling;
}

void control_mic_delay(MixerShared& s, size_t frames) {
  MicDelay& c = s.mic_delay;
  const double depth = mic_depth(s);
  if (depth <= 0.0 && !c.refilling) {
    c.refilling = true;
    ++c.refills;
    // The first refill is the start, before any microphone audio has come.
    if (c.refills > 1) c.margin_ms = std::min(c.margin_ms + kMicMarginStepMs, kMicMaxMarginMs);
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
  const double target = mic_target(s);
  c.window_frames = 0;
  c.capture_max_before = c.capture_max;
  c.capture_max = 0;
  // No microphone audio came in this window (none is open, or it stopped): nothing to hold,
  // and an integral wound up meanwhile would only throw the next start off.
  if (!flowing) return;
  c.margin_ms = std::max(c.margin_ms - kMicMarginDecayMs, kMicMarginMs);

  const double error_frames = floor - target;
  if (error_frames > kMicDropAboveMs * frames_per_ms) {
    // The stall that queued this audio has already made its gap; playing it late would only keep
    // the delay. The position stays where it is in the frames that remain.
    const auto drop = static_cast<size_t>(error_frames);
    s.mic_fifo.pop_front(2 * drop);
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
}

}  // namespace brimtala::mixer
