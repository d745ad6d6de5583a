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
  const double step = mic_step(s);
  const bool mic_on = mic_plays(s);
  const size_t n = out.size();
  // A surround device would otherwise play whatever its buffer held in the other channels.
  if (ch > 2) std::fill(out.begin(), out.end(), convert(0.0f));
  for (size_t i = 0; i < n; i += ch) {
    const Frame mic = mic_on ? next_mic_frame(s, step) : Frame{};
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
  ClipBuilder b(channels, rate, samples.size() / channels);
  b.push(samples);
  return b.finish();
}

// A rate of 0 says nothing about the timing; such audio is taken as it is rather than stretched
// without bound.
ClipBuilder::ClipBuilder(size_t channels, uint32_t rate, uint64_t expected_frames)
    : channels_(channels),
      rate_(rate),
      resample_(rate != 48000 && rate != 0),
      ratio_(static_cast<double>(rate) / 48000.0) {
  if (channels_ == 0) fatal("a clip with a channel count of 0");
  if (expected_frames > 0) {
    const double frames = resample_ ? static_cast<double>(expected_frames) / ratio_ + 1.0
                                    : static_cast<double>(expected_frames);
    out_.reserve(2 * static_cast<size_t>(frames));
  }
}

void ClipBuilder::push(std::span<const float> samples) {
  size_t i = 0;
  // Complete a frame begun in the previous piece.
  if (part_len_ > 0) {
    for (; i < samples.size() && part_len_ < channels_; ++i, ++part_len_) {
      if (part_len_ < 2) part_[part_len_] = samples[i];
    }
    if (part_len_ < channels_) return;
    part_len_ = 0;
    take_frames(part_, 2, 1);
  }
  const size_t whole = (samples.size() - i) / channels_;
  take_frames(samples.data() + i, channels_, whole);
  for (i += whole * channels_; i < samples.size(); ++i, ++part_len_) {
    if (part_len_ < 2) part_[part_len_] = samples[i];
  }
}

// Every value converted below is non-negative, so the conversions are floor(). An output frame
// is made as soon as both of its input frames are in; those that lean on the last frame wait
// for finish(), which alone knows it is the last.
void ClipBuilder::take_frames(const float* in, size_t stride, size_t count) {
  if (count == 0) return;
  const size_t right = channels_ >= 2 ? 1 : 0;
  size_t at = out_.size();
  if (!resample_) {
    out_.resize(at + 2 * count);
    for (size_t f = 0; f < count; ++f, at += 2) {
      out_[at] = in[f * stride];
      out_[at + 1] = in[f * stride + right];
    }
    n_ += count;
    return;
  }
  // Input frame g (counted over the whole sequence) for g in [n_ - 1, n_ + count).
  const size_t first = n_;
  auto left = [&](size_t g) { return g < first ? prev_[0] : in[(g - first) * stride]; };
  auto rite = [&](size_t g) { return g < first ? prev_[1] : in[(g - first) * stride + right]; };
  const size_t last = n_ + count - 1;  // frames up to here are in
  // Output frames whose two inputs are in: floor(j × ratio) + 1 <= last.
  const auto bound = static_cast<size_t>(static_cast<double>(count) / ratio_) + 2;
  out_.resize(at + 2 * bound);
  float* o = out_.data();
  for (;; ++j_, at += 2) {
    const double p = static_cast<double>(j_) * ratio_;
    const auto l = static_cast<size_t>(p);
    if (l + 1 > last) break;
    const auto t = static_cast<float>(p - static_cast<double>(l));
    const float ll = left(l), lr = left(l + 1);
    const float rl = rite(l), rr = rite(l + 1);
    o[at] = (lr - ll) * t + ll;
    o[at + 1] = (rr - rl) * t + rl;
  }
  out_.resize(at);
  prev_[0] = in[(count - 1) * stride];
  prev_[1] = in[(count - 1) * stride + right];
  n_ += count;
}

std::vector<float> ClipBuilder::finish() {
  if (resample_) {
    if (n_ < 2) {
      // A single frame is kept as it is, whatever the rate.
      out_.clear();
      if (n_ == 1) out_.assign({prev_[0], prev_[1]});
    } else {
      const auto m = static_cast<size_t>(static_cast<double>(n_) / ratio_);
      out_.reserve(2 * m);
      // Frames at or past the last input frame: it stands in for its own successor.
      for (; j_ < m; ++j_) {
        out_.push_back(prev_[0]);
        out_.push_back(prev_[1]);
      }
      // A steep downsampling may have made a frame from two inputs beyond the count the whole
      // length gives.
      out_.resize(2 * m);
    }
  }
  part_len_ = 0;
  return std::move(out_);
}

}  // namespace brimtala::mixer
