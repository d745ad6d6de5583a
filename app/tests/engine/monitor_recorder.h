// Reads back what a device played, from its monitor, through the shared probe's recorder, and
// gives the waits and measurements the engine tests need. Samples are mono (the channels
// averaged) at the rate asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/device.h"
#include "support/audio_probe.h"

namespace brimtala::test {

double rms(std::span<const float> samples);
// The amplitude of the `freq` component (a full-scale sine at that frequency gives 1.0).
double tone_level(std::span<const float> samples, double freq, double rate);
// The median of tone_level over windows of whole periods, about 20 ms each.
double median_tone_level(std::span<const float> samples, double freq, double rate);

// The `n`th (from 0) capture endpoint named "Monitor of <description>", in the system's order:
// two sinks may share a description.
std::optional<audio::Device> monitor_of(std::string_view description, size_t n = 0);

class MonitorRecorder {
 public:
  // Recording runs until destruction.
  explicit MonitorRecorder(const audio::Device& source, unsigned rate = 48000);
  // By the monitor's sink description; an error when there is no such monitor.
  explicit MonitorRecorder(std::string_view sink_description, unsigned rate = 48000, size_t n = 0);
  MonitorRecorder(const MonitorRecorder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  unsigned rate() const { return rate_; }

  size_t frames() const;
  std::vector<float> samples(size_t from, size_t to) const;  // [from, to), clipped to what exists

  // Each waits up to `deadline` and scans from frame `from` in 10 ms blocks.
  // The first frame of the first block whose RMS is above `threshold`.
  std::optional<size_t> wait_for_sound(size_t from, double threshold,
                                       std::chrono::milliseconds deadline) const;
  // The first frame of a run of `quiet` frames whose RMS stays at or below `threshold`.
  std::optional<size_t> wait_for_silence(size_t from, double threshold,
                                         std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds deadline) const;
  // The first frame from `from` on whose magnitude is above `threshold`.
  std::optional<size_t> wait_for_sample(size_t from, float threshold,
                                        std::chrono::milliseconds deadline) const;
  // Until at least `n` frames are recorded.
  bool wait_for_frames(size_t n, std::chrono::milliseconds deadline) const;

  // The tone level over [from, from + length): the median of short windows, so that a dropout
  // of the device under load does not pass for a change of volume.
  std::optional<double> level_at(size_t from, std::chrono::milliseconds length, double freq,
                                 std::chrono::milliseconds deadline) const;

  size_t ms_to_frames(std::chrono::milliseconds ms) const { return rate_ * ms.count() / 1000; }

  // When the frame was captured, estimated from the arrival of the block that held it.
  std::optional<std::chrono::steady_clock::time_point> time_of(size_t frame) const;

 private:
  unsigned rate_;
  std::string error_;
  std::unique_ptr<probe::Recorder> rec_;
};

}  // namespace brimtala::test
