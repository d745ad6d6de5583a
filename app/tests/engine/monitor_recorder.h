// Reads back what a PulseAudio sink played, from its monitor source, on a thread of its own.
// Samples are kept as mono floats (the channels averaged) at the rate asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brimtala::test {

double rms(std::span<const float> samples);
// The amplitude of the `freq` component (a full-scale sine at that frequency gives 1.0).
double tone_level(std::span<const float> samples, double freq, double rate);
// The median of tone_level over windows of whole periods, about 20 ms each.
double median_tone_level(std::span<const float> samples, double freq, double rate);

class MonitorRecorder {
 public:
  // `source` is the server's source name, e.g. "speakers.monitor" (unambiguous even when two
  // sinks share a description). Recording runs until destruction.
  explicit MonitorRecorder(std::string source, unsigned rate = 48000);
  ~MonitorRecorder();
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
  void run(void* simple);

  std::string source_;
  unsigned rate_;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<float> data_;
  struct Arrival {
    size_t end;  // frames recorded once the block was in
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Arrival> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brimtala::test
