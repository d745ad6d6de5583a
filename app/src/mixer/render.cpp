// Render path: the mix of microphone and clip into the virtual output. Built with
// -ffp-contract=off: every product is rounded before the sum, as the worked values of the mix
// expect.
#include <algorithm>

#include "mixer/callbacks.h"
#include "platform/fatal.h"

namespace brimtala::mixer {

namespace {

// A NaN (a broken capture source) would pass a plain clamp and reach the device; it is silence.
inline float clamp_unit(float x) {
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  if (x != x) return 0.0f;
  return x;
}

template <class T, class Convert>
void render(const MixOutputCtx& ctx, std::span<T> out, Convert convert) {
  MixerShared& s = *ctx.shared;
  std::lock_guard lock(s.mutex);
  const size_t ch = ctx.channels;
  if (ch == 0) fatal("render buffer with a channel count of 0");
  const float clip_gain = s.clip_gain;
  const float mic_gain = s.mic_gain;
  const double step = mic_step(s);
  mic_plays(s);
  const size_t n = out.size();
  // A surround device would otherwise play whatever its buffer held in the other channels.
  if (ch > 2) std::fill(out.begin(), out.end(), convert(0.0f));
  for (size_t i = 0; i < n; i += ch) {
    const Frame mic = next_mic_output(s, step);
    const Frame clip = next_clip_frame(s);
    const float l = clamp_unit(clip.left * clip_gain + mic.left * mic_gain);
    const float r = clamp_unit(clip.right * clip_gain + mic.right * mic_gain);
    if (ch == 1) {
      out[i] = convert((l + r) * 0.5f);
    } else {
      out[i] = convert(l);
      if (i + 1 < n) out[i + 1] = convert(r);
    }
  }
  control_mic_delay(s, (n + ch - 1) / ch);
}

}  // namespace

// Conversions truncate toward zero (the float-to-int conversion does) and saturate.
int16_t mix_to_i16(float v) {
  const float x = v * 32767.0f;
  if (x != x) return 0;
  if (x >= 32767.0f) return 32767;
  if (x <= -32768.0f) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(x));
}

uint16_t mix_to_u16(float v) {
  const float x = v * 32767.0f + 32768.0f;
  if (x != x) return 32768;
  if (x >= 65535.0f) return 65535;
  if (x <= 0.0f) return 0;
  return static_cast<uint16_t>(static_cast<int32_t>(x));
}

void on_mix_output(const MixOutputCtx& ctx, std::span<float> out) {
  render(ctx, out, [](float v) { return v; });
}

void on_mix_output(const MixOutputCtx& ctx, std::span<int16_t> out) {
  render(ctx, out, mix_to_i16);
}

void on_mix_output(const MixOutputCtx& ctx, std::span<uint16_t> out) {
  render(ctx, out, mix_to_u16);
}

Frame next_clip_frame(MixerShared& s) {
  if (clip_over(s)) return {};
  const Frame f{s.clip[s.clip_pos], s.clip[s.clip_pos + 1]};
  s.clip_pos += 2;
  return f;
}

}  // namespace brimtala::mixer
