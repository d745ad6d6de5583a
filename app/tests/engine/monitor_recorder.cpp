/*
 * Measures what a recorded sink monitor contains: free functions give the RMS and the
 * single-frequency amplitude of a sample span, and MonitorRecorder wraps a probe::Recorder whose
 * frame count grows while tests poll it. Each wait method keeps its own scan position, sleeps
 * briefly between polls and reads mono frames through samples(), which clips to what has been
 * recorded. level_at first waits for its whole range and then takes the median of short Goertzel
 * windows. A recorder that failed to start keeps a null rec_, reports zero frames and so times out
 * every wait.
 */
#include "monitor_recorder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace brimtala::test {

using namespace std::chrono;

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

// Goertzel recurrence for one frequency; the final power is scaled by 2/N, so a 1 kHz sine of
// amplitude 0.2 over whole periods gives about 0.2.
double tone_level(std::span<const float> samples, double freq, double rate) {
  if (samples.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * freq / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : samples) {
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // The max guards against a power that rounding leaves slightly below zero, which would make sqrt
  // return NaN.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

double median_tone_level(std::span<const float> samples, double freq, double rate) {
  // Whole periods in each window, about 20 ms long, so that no window leaks.
  size_t periods = std::max<size_t>(1, size_t(std::lround(0.02 * freq)));
  // 20 periods at 1 kHz and 48000 Hz gives 960 samples, exactly 20 ms; trailing samples that fill
  // no whole window are left out.
  size_t window = size_t(std::lround(double(periods) * rate / freq));
  std::vector<double> levels;
  for (size_t at = 0; at + window <= samples.size(); at += window) {
    levels.push_back(tone_level(samples.subspan(at, window), freq, rate));
  }
  // A span shorter than one window is measured whole instead of giving no level.
  if (levels.empty()) return tone_level(samples, freq, rate);
  // For an even count this picks the upper of the two middle levels; no average is taken.
  std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

std::optional<audio::Device> monitor_of(std::string_view description, size_t n) {
  auto devices = audio::list_devices();
  if (!devices) return std::nullopt;
  const std::string want = "Monitor of " + std::string(description);
  if (probe::endpoints_fixed_per_process()) {
    // Wine orders the monitors its own way: the n-th sink's is found by ear.
    for (const auto& d : devices.value()) {
      auto name = d.name();
      // The post-decrement skips matches until n reaches zero: with n = 1 the first match leaves n
      // at 0 and the second is returned.
      if (d.supports_output() && name && name.value() == description && n-- == 0) {
        return probe::monitor_by_ear(d, want);
      }
    }
    return std::nullopt;
  }
  for (const auto& d : devices.value()) {
    if (!d.supports_input()) continue;
    auto name = d.name();
    if (name && name.value() == want && n-- == 0) return d;
  }
  return std::nullopt;
}

MonitorRecorder::MonitorRecorder(const audio::Device& source, unsigned rate) : rate_(rate) {
  auto r = probe::Recorder::start(source, 2, rate, 60);
  // On failure rec_ stays null and error_ is set, which is what ok() reports.
  if (!r) {
    error_ = "cannot record: " + r.error();
    return;
  }
  rec_ = std::move(r).value();
}

MonitorRecorder::MonitorRecorder(std::string_view sink_description, unsigned rate, size_t n)
    : rate_(rate) {
  auto d = monitor_of(sink_description, n);
  if (!d) {
    error_ = "no monitor of " + std::string(sink_description);
    return;
  }
  auto r = probe::Recorder::start(*d, 2, rate, 60);
  if (!r) {
    error_ = "cannot record: " + r.error();
    return;
  }
  rec_ = std::move(r).value();
}

size_t MonitorRecorder::frames() const { return rec_ ? rec_->frames() : 0; }

std::vector<float> MonitorRecorder::samples(size_t from, size_t to) const {
  // With a null rec_, frames() is 0, so this returns before rec_ is used.
  to = std::min(to, frames());
  if (from >= to) return {};
  auto left = rec_->channel(0, from, to);
  auto right = rec_->channel(1, from, to);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i)
    left[i] = 0.5f * (left[i] + right[i]);
  return left;
}

std::optional<steady_clock::time_point> MonitorRecorder::time_of(size_t frame) const {
  return rec_ ? rec_->arrival_of(frame) : std::nullopt;
}

bool MonitorRecorder::wait_for_frames(size_t n, milliseconds deadline) const {
  auto until = steady_clock::now() + deadline;
  while (frames() < n) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::optional<size_t> MonitorRecorder::wait_for_sound(size_t from, double threshold,
                                                      milliseconds deadline) const {
  // At 48000 Hz a block is 480 frames; only whole blocks are judged.
  const size_t block = ms_to_frames(10ms);
  auto until = steady_clock::now() + deadline;
  size_t at = from;
  for (;;) {
    // at is kept between polls, so a block is measured once and the deadline is checked only after
    // every complete block has been read.
    while (frames() >= at + block) {
      auto s = samples(at, at + block);
      if (rms(s) > threshold) return at;
      at += block;
    }
    if (steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<size_t> MonitorRecorder::wait_for_sample(size_t from, float threshold,
                                                       milliseconds deadline) const {
  auto until = steady_clock::now() + deadline;
  size_t at = from;
  for (;;) {
    size_t end = frames();
    // Unlike the block scans, every newly arrived frame is checked at once, so the answer is exact
    // to the frame.
    if (end > at) {
      auto s = samples(at, end);
      for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) > threshold) return at + i;
      }
      at = end;
    }
    if (steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::optional<size_t> MonitorRecorder::wait_for_silence(size_t from, double threshold,
                                                        milliseconds quiet,
                                                        milliseconds deadline) const {
  const size_t block = ms_to_frames(10ms);
  const size_t need = ms_to_frames(quiet);
  auto until = steady_clock::now() + deadline;
  size_t at = from;
  std::optional<size_t> run_start;
  for (;;) {
    while (frames() >= at + block) {
      auto s = samples(at, at + block);
      // One loud block discards the whole quiet run collected so far.
      if (rms(s) > threshold) {
        run_start.reset();
      } else {
        if (!run_start) run_start = at;
        // With quiet at 100 ms and 48000 Hz, need is 4800, so the tenth quiet block in a row
        // returns the run's first frame.
        if (at + block - *run_start >= need) return run_start;
      }
      at += block;
    }
    if (steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<double> MonitorRecorder::level_at(size_t from, milliseconds length, double freq,
                                                milliseconds deadline) const {
  size_t to = from + ms_to_frames(length);
  // The level is taken only once the full range exists; a shorter recording gives no value.
  if (!wait_for_frames(to, deadline)) return std::nullopt;
  auto s = samples(from, to);
  return median_tone_level(s, freq, rate_);
}

}  // namespace brimtala::test
