// Conversion of a source's interleaved i16 samples to the output stream's layout: float, the
// stream's channel count and rate. Used on a sink's decoding thread only; it keeps state across
// calls so that a source can be fed in pieces of any size, even splitting a frame.
//
// Channels: equal counts are copied; mono goes to the first two channels (both of a stereo
// device); a mono device takes the average of all source channels; otherwise the common channels
// are copied, extra source channels dropped and extra device channels left silent.
// Rate: linear interpolation between neighbouring frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brimtala::audio {

class FrameConverter {
 public:
  FrameConverter(uint16_t src_channels, uint32_t src_rate, uint16_t dst_channels,
                 uint32_t dst_rate);

  // An upper bound of the output samples that `input_samples` more input samples can produce.
  size_t max_output(size_t input_samples) const;
  // The number of input frames whose output surely fits into `output_frames` frames.
  size_t input_frames_for(size_t output_frames) const;

  // Appends the converted frames to `out` (which must have room for max_output(in.size()));
  // gives the number of samples written.
  size_t process(std::span<const int16_t> in, float* out);
  // At the end of the source: the last frame's remaining share of the output. Gives samples
  // written (at most max_output(0)).
  size_t finish(float* out);

  uint16_t src_channels() const { return src_ch_; }
  uint16_t dst_channels() const { return dst_ch_; }

 private:
  void map_frame(const int16_t* frame, float* dst) const;
  size_t emit(const float* frame, float* out);

  uint16_t src_ch_, dst_ch_;
  uint32_t src_rate_, dst_rate_;
  double step_;  // input frames per output frame
  double pos_ = 0.0;
  bool have_prev_ = false;
  std::vector<float> prev_, cur_, mapped_;
  std::vector<int16_t> carry_;  // a split frame's first samples
  size_t carried_ = 0;
};

}  // namespace brimtala::audio
