// Render path: the mix of microphone and clip into the virtual output, and the conversion of a
// decoded sound into a clip. Built with -ffp-contract=off: every product is rounded before the
// sum, as the worked values of the mix expect.
#include <algorithm>

#include "mixer/mixer_shared.h"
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
  const double step = static_cast<double>(s.mic_rate) / 48000.0;
  const size_t n = out.size();
  for (size_t i = 0; i < n; i += ch) {
    const Frame mic = next_mic_frame(s, step);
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

void on_mix_output_f32(const MixOutputCtx& ctx, std::span<float> out) {
  render(ctx, out, [](float v) { return v; });
}

void on_mix_output_i16(const MixOutputCtx& ctx, std::span<int16_t> out) {
  render(ctx, out, mix_to_i16);
}

void on_mix_output_u16(const MixOutputCtx& ctx, std::span<uint16_t> out) {
  render(ctx, out, mix_to_u16);
}

Frame next_clip_frame(MixerShared& s) {
  if (s.clip_pos + 1 >= s.clip.size()) return {};
  const Frame f{s.clip[s.clip_pos], s.clip[s.clip_pos + 1]};
  s.clip_pos += 2;
  return f;
}

std::vector<float> to_stereo_48k(std::span<const float> samples, size_t channels, uint32_t rate) {
  if (channels == 0) fatal("to_stereo_48k with a channel count of 0");
  const size_t n = samples.size() / channels;
  const size_t right_offset = channels >= 2 ? 1 : 0;
  auto left = [&](size_t f) { return samples[f * channels]; };
  auto right = [&](size_t f) { return samples[f * channels + right_offset]; };

  // A rate of 0 says nothing about the timing; such audio is taken as it is rather than
  // stretched without bound.
  if (rate == 48000 || rate == 0 || n < 2) {
    std::vector<float> s(2 * n);
    for (size_t f = 0; f < n; ++f) {
      s[2 * f] = left(f);
      s[2 * f + 1] = right(f);
    }
    return s;
  }

  // The stereo form is read straight from the input: the same values as building it first,
  // without holding a third copy of the sound.
  // Every value converted below is non-negative, so the conversions are floor().
  const double ratio = static_cast<double>(rate) / 48000.0;
  const auto m = static_cast<size_t>(static_cast<double>(n) / ratio);
  std::vector<float> out(2 * m);
  for (size_t j = 0; j < m; ++j) {
    const double p = static_cast<double>(j) * ratio;
    const size_t l = std::min(static_cast<size_t>(p), n - 1);
    const size_t r = std::min(l + 1, n - 1);
    const auto t = static_cast<float>(p - static_cast<double>(l));
    const float ll = left(l), lr = left(r);
    const float rl = right(l), rr = right(r);
    out[2 * j] = (lr - ll) * t + ll;
    out[2 * j + 1] = (rr - rl) * t + rl;
  }
  return out;
}

}  // namespace brimtala::mixer
