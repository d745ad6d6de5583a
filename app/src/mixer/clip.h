// Clips: decoded sound turned into the mix's form (interleaved stereo at the mix rate), built on
// the mixer thread off the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mixer/mix_state.h"

namespace brimtala::audio {
class Decoder;
}

namespace brimtala::mixer {

// Decoded interleaved samples to a clip: the first two channels (mono doubled), resampled to
// 48 kHz by linear interpolation. channels must be at least 1.
std::vector<float> to_stereo_48k(std::span<const float> samples, size_t channels, uint32_t rate);

// to_stereo_48k over a sequence handed over in pieces (of any length, frames may straddle two):
// the same clip, value for value, without holding the decoded sound beside it.
class ClipBuilder {
 public:
  // `expected_frames`: the source's length if known, to reserve the clip at once.
  ClipBuilder(size_t channels, uint32_t rate, uint64_t expected_frames = 0);
  void push(std::span<const float> samples);
  std::vector<float> finish();

 private:
  // `count` frames of `stride` samples each from `in`: left first, right next when channels_ is 2
  // or more.
  void take_frames(const float* in, size_t stride, size_t count);

  size_t channels_;
  uint32_t rate_;
  bool resample_;
  double ratio_;
  std::vector<float> out_;
  size_t n_ = 0;            // whole input frames taken
  size_t j_ = 0;            // next output frame when resampling
  float prev_[2] = {0, 0};  // input frame n_ - 1
  float part_[2] = {0, 0};  // the frame being completed
  size_t part_len_ = 0;     // samples of it seen
};

// ---- clips (mixer thread)

// The longest audio taken into a clip.
inline constexpr uint32_t kMaxClipSeconds = 600;

struct BuiltClip {
  std::vector<float> clip;  // the mix's form
  bool truncated = false;   // the source had more than kMaxClipSeconds of audio
};

// Reads the decoder's sample sequence (up to kMaxClipSeconds) in blocks, each sample s as
// s / 32768, and converts it to the mix's form as it goes: the clip, reserved from the length the
// file states, is the only large buffer.
BuiltClip build_clip(audio::Decoder& decoder);

// A decoded clip ready to install, in the mix's form; one line on standard error when the
// source was cut at the limit.
std::vector<float> clip_from(audio::Decoder& decoder, const std::string& what);

}  // namespace brimtala::mixer
