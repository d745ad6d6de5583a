/*
 * Converts interleaved i16 samples to float frames in the output's channel count and rate.
 * process() takes whole source frames and keeps a split frame's leading samples in carry_ for the
 * next call. map_frame() scales and remixes each frame into mapped_. emit() copies the frame when
 * rates match, or else interpolates between the held frame and this one at positions pos_.
 * finish() flushes the held frame and resets the resampler.
 */
#include "platform/audio/playback_convert.h"

#include <algorithm>
#include <cmath>

namespace brimtala::audio {

namespace {
// Maps i16 onto [-1, 1): -32768 gives -1.0.
constexpr float kScale = 1.0f / 32768.0f;
}

FrameConverter::FrameConverter(uint16_t src_channels, uint32_t src_rate, uint16_t dst_channels,
                               uint32_t dst_rate)
    : src_ch_(src_channels),
      dst_ch_(dst_channels),
      src_rate_(src_rate),
      dst_rate_(dst_rate),
      step_(static_cast<double>(src_rate) / static_cast<double>(dst_rate)),
      prev_(dst_channels),
      cur_(dst_channels),
      mapped_(dst_channels),
      carry_(src_channels) {}

size_t FrameConverter::max_output(size_t input_samples) const {
  // Samples still carried from the last call count toward whole frames.
  const size_t frames = (carried_ + input_samples) / src_ch_;
  if (src_rate_ == dst_rate_) return frames * dst_ch_;
  // The frame held back from the last call counts too: finish() emits its share.
  return (static_cast<size_t>(std::ceil(static_cast<double>(frames + 1) / step_)) + 2) * dst_ch_;
}

size_t FrameConverter::input_frames_for(size_t output_frames) const {
  if (src_rate_ == dst_rate_) return output_frames;
  if (output_frames <= 3) return 0;
  // Example: step_ 0.5 and 11 output frames give floor(8 × 0.5) = 4 input frames.
  return static_cast<size_t>(std::floor(static_cast<double>(output_frames - 3) * step_));
}

void FrameConverter::map_frame(const int16_t* f, float* d) const {
  if (src_ch_ == dst_ch_) {
    for (size_t c = 0; c < dst_ch_; ++c) d[c] = f[c] * kScale;
  } else if (src_ch_ == 1) {
    std::fill(d, d + dst_ch_, 0.0f);
    const size_t n = std::min<size_t>(dst_ch_, 2);
    for (size_t c = 0; c < n; ++c) d[c] = f[0] * kScale;
  } else if (dst_ch_ == 1) {
    int32_t sum = 0;
    for (size_t c = 0; c < src_ch_; ++c) sum += f[c];
    d[0] = static_cast<float>(sum) / static_cast<float>(src_ch_) * kScale;
  } else {
    std::fill(d, d + dst_ch_, 0.0f);
    const size_t n = std::min(src_ch_, dst_ch_);
    for (size_t c = 0; c < n; ++c) d[c] = f[c] * kScale;
  }
}

size_t FrameConverter::emit(const float* frame, float* out) {
  if (src_rate_ == dst_rate_) {
    std::copy(frame, frame + dst_ch_, out);
    return dst_ch_;
  }
  // The first frame is only held, so output starts one frame later.
  if (!have_prev_) {
    std::copy(frame, frame + dst_ch_, prev_.begin());
    have_prev_ = true;
    return 0;
  }
  std::copy(frame, frame + dst_ch_, cur_.begin());
  size_t w = 0;
  // Example: with step_ 0.5 and pos_ 0, this writes at t = 0 and t = 0.5, and pos_ ends at 0. With
  // step_ 2, it writes once and pos_ ends at 1, so the next frame writes nothing.
  while (pos_ < 1.0) {
    const float t = static_cast<float>(pos_);
    for (size_t c = 0; c < dst_ch_; ++c) out[w++] = prev_[c] + (cur_[c] - prev_[c]) * t;
    pos_ += step_;
  }
  pos_ -= 1.0;
  prev_.swap(cur_);
  return w;
}

size_t FrameConverter::process(std::span<const int16_t> in, float* out) {
  size_t w = 0;
  size_t i = 0;
  float* m = mapped_.data();
  if (carried_ > 0) {
    while (carried_ < src_ch_ && i < in.size()) carry_[carried_++] = in[i++];
    // The frame is still incomplete, so its samples stay carried.
    if (carried_ < src_ch_) return 0;
    map_frame(carry_.data(), m);
    w += emit(m, out + w);
    carried_ = 0;
  }
  for (; i + src_ch_ <= in.size(); i += src_ch_) {
    map_frame(in.data() + i, m);
    w += emit(m, out + w);
  }
  while (i < in.size()) carry_[carried_++] = in[i++];
  return w;
}

size_t FrameConverter::finish(float* out) {
  carried_ = 0;
  if (src_rate_ == dst_rate_ || !have_prev_) return 0;
  size_t w = 0;
  while (pos_ < 1.0) {
    // No later frame exists, so the held frame is repeated instead of interpolated.
    for (size_t c = 0; c < dst_ch_; ++c) out[w++] = prev_[c];
    pos_ += step_;
  }
  // Resets the resampler so that the next source starts as if it were the first.
  have_prev_ = false;
  pos_ = 0.0;
  return w;
}

}  // namespace brimtala::audio
