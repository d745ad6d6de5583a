// Clips: decoded sound converted to the mix's form, on the mixer thread. Built with
// -ffp-contract=off: the interpolation is defined operation by operation.
#include "mixer/clip.h"

#include <algorithm>
#include <utility>

#include "platform/audio/decoder.h"
#include "platform/fatal.h"
#include "platform/os/error.h"

namespace brimtala::mixer {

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
      resample_(rate != kMixRate && rate != 0),
      ratio_(static_cast<double>(rate) / kMixRate) {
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

BuiltClip build_clip(audio::Decoder& decoder) {
  const size_t channels = decoder.channels() == 0 ? 1 : decoder.channels();
  const uint32_t rate = decoder.sample_rate();
  // A rate the decoder does not know is bounded as if it were the mix rate.
  const uint64_t frame_limit = uint64_t{kMaxClipSeconds} * (rate == 0 ? kMixRate : rate);
  const uint64_t sample_limit = frame_limit * channels;
  const uint64_t expected = std::min(decoder.duration_frames().value_or(0), frame_limit);
  ClipBuilder builder(channels, rate, expected);

  // Blocks of whole frames, about 85 ms of stereo at 48 kHz: few calls, and small enough to stay
  // in the cache between the two passes over it.
  const size_t block = std::max<size_t>(1, 8192 / channels) * channels;
  std::vector<int16_t> in(block);
  std::vector<float> f(block);
  uint64_t taken = 0;
  BuiltClip out;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, sample_limit - taken));
    if (want == 0) {
      // At the limit: one more sample says the source went on.
      int16_t probe;
      out.truncated = decoder.read(std::span<int16_t>(&probe, 1)) == 1;
      break;
    }
    const size_t got = decoder.read(std::span<int16_t>(in.data(), want));
    for (size_t k = 0; k < got; ++k) f[k] = static_cast<float>(in[k]) * 0x1p-15f;
    builder.push(std::span<const float>(f.data(), got));
    taken += got;
    if (got < want) break;
  }
  out.clip = builder.finish();
  return out;
}

std::vector<float> clip_from(audio::Decoder& decoder, const std::string& what) {
  BuiltClip b = build_clip(decoder);
  if (b.truncated) {
    os::write_error_line("Звук длиннее " + std::to_string(kMaxClipSeconds / 60) +
                         " минут, в микс взяты первые " + std::to_string(kMaxClipSeconds / 60) +
                         " минут: " + what);
  }
  return std::move(b.clip);
}

}  // namespace brimtala::mixer
