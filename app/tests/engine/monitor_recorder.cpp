#include "monitor_recorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brimtala::test {

using namespace std::chrono;

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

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
  return 2.0 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

double median_tone_level(std::span<const float> samples, double freq, double rate) {
  // Whole periods in each window, about 20 ms long, so that no window leaks.
  size_t periods = std::max<size_t>(1, size_t(std::lround(0.02 * freq)));
  size_t window = size_t(std::lround(double(periods) * rate / freq));
  std::vector<double> levels;
  for (size_t at = 0; at + window <= samples.size(); at += window) {
    levels.push_back(tone_level(samples.subspan(at, window), freq, rate));
  }
  if (levels.empty()) return tone_level(samples, freq, rate);
  std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

MonitorRecorder::MonitorRecorder(std::string source, unsigned rate)
    : source_(std::move(source)), rate_(rate) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = rate_;
  spec.channels = 2;
  // Small fragments so that what was played is seen within a few milliseconds.
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.fragsize = uint32_t(pa_usec_to_bytes(5000, &spec));
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "brimtala-engine-tests", PA_STREAM_RECORD,
                               source_.c_str(), "monitor", &spec, nullptr, &attr, &err);
  if (!s) {
    error_ = std::string("cannot record ") + source_ + ": " + pa_strerror(err);
    return;
  }
  thread_ = std::thread([this, s] { run(s); });
}

MonitorRecorder::~MonitorRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void MonitorRecorder::run(void* simple) {
  auto* s = static_cast<pa_simple*>(simple);
  std::vector<float> block(2 * (rate_ / 200));  // 5 ms of whole stereo frames
  while (!stop_) {
    int err = 0;
    if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &err) < 0) break;
    auto now = steady_clock::now();
    std::lock_guard lock(mu_);
    for (size_t i = 0; i + 1 < block.size(); i += 2) data_.push_back(0.5f * (block[i] + block[i + 1]));
    arrivals_.push_back({data_.size(), now});
  }
  pa_simple_free(s);
}

size_t MonitorRecorder::frames() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

std::vector<float> MonitorRecorder::samples(size_t from, size_t to) const {
  std::lock_guard lock(mu_);
  to = std::min(to, data_.size());
  if (from >= to) return {};
  return {data_.begin() + long(from), data_.begin() + long(to)};
}

std::optional<steady_clock::time_point> MonitorRecorder::time_of(size_t frame) const {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(arrivals_.begin(), arrivals_.end(), frame + 1,
                             [](const Arrival& a, size_t f) { return a.end < f; });
  if (it == arrivals_.end()) return std::nullopt;
  auto behind = duration<double>(double(it->end - frame) / rate_);
  return it->at - duration_cast<steady_clock::duration>(behind);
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
  const size_t block = ms_to_frames(10ms);
  auto until = steady_clock::now() + deadline;
  size_t at = from;
  for (;;) {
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
    {
      std::lock_guard lock(mu_);
      for (; at < data_.size(); ++at) {
        if (std::abs(data_[at]) > threshold) return at;
      }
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
      if (rms(s) > threshold) {
        run_start.reset();
      } else {
        if (!run_start) run_start = at;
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
  if (!wait_for_frames(to, deadline)) return std::nullopt;
  auto s = samples(from, to);
  return median_tone_level(s, freq, rate_);
}

}  // namespace brimtala::test
