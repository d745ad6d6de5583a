// Float audio from Media Foundation to the decoder's 16-bit output. When a stream changes format
// part-way, the later audio is brought to the format the first audio fixed: a mono input is spread
// to every channel, any input is averaged down to a mono output, else channels go by position
// (missing ones silent); the rate by linear interpolation, carried across blocks. One thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimtala::audio::mf {

// As FFmpeg's float to 16-bit conversion: round to nearest, then clip.
inline int16_t to_s16(float x) {
  const long v = std::lrintf(x * 32768.0f);
  return static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
}

class FormatFollower {
 public:
  FormatFollower(uint16_t out_channels, uint32_t out_rate)
      : out_channels_(out_channels), out_rate_(out_rate) {}

  // A new input format: the interpolation starts afresh on its first frame.
  void set_input(uint16_t channels, uint32_t rate) {
    in_channels_ = channels;
    in_rate_ = rate;
    phase_ = 0;
    last_frame_.clear();
  }

  // Converts `frames` interleaved input frames; gives the number of output samples written to
  // `out`, which grows as needed. The last input frame waits for the next block.
  size_t convert(const float* in, size_t frames, std::vector<int16_t>& out) {
    const size_t ch = out_channels_;
    work_.assign(last_frame_.begin(), last_frame_.end());
    for (size_t f = 0; f < frames; ++f) {
      const float* src = in + f * in_channels_;
      for (size_t c = 0; c < ch; ++c) work_.push_back(channel(src, c));
    }
    const size_t total = work_.size() / ch;
    if (total == 0) return 0;
    const double step = static_cast<double>(in_rate_) / out_rate_;
    const size_t most = static_cast<size_t>(static_cast<double>(total) / step) + 2;
    if (out.size() < most * ch) out.resize(most * ch);
    size_t n = 0;
    double t = phase_;
    while (t + 1 < static_cast<double>(total)) {
      const auto i = static_cast<size_t>(t);
      const auto frac = static_cast<float>(t - static_cast<double>(i));
      for (size_t c = 0; c < ch; ++c) {
        const float a = work_[i * ch + c];
        const float b = work_[(i + 1) * ch + c];
        out[n * ch + c] = to_s16(a + (b - a) * frac);
      }
      ++n;
      t += step;
    }
    phase_ = t - static_cast<double>(total - 1);
    last_frame_.assign(work_.end() - static_cast<std::ptrdiff_t>(ch), work_.end());
    return n * ch;
  }

 private:
  float channel(const float* src, size_t c) const {
    if (in_channels_ == 1) return src[0];
    if (out_channels_ == 1) {
      float sum = 0;
      for (size_t k = 0; k < in_channels_; ++k) sum += src[k];
      return sum / static_cast<float>(in_channels_);
    }
    return c < in_channels_ ? src[c] : 0.0f;
  }

  uint16_t out_channels_;
  uint32_t out_rate_;
  uint16_t in_channels_ = 0;
  uint32_t in_rate_ = 0;
  double phase_ = 0;  // the next output frame's place, in input frames after last_frame_
  std::vector<float> last_frame_;  // in the output's channels
  std::vector<float> work_;
};

}  // namespace brimtala::audio::mf
