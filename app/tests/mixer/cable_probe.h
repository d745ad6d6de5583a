// What the test desktop's sinks played, read back from their monitor sources, and the measures
// the mixer tests take of it; plus the small desktop chores those tests need (pactl, stderr).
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

// Amplitude of the `freq` component (Goertzel; a sine of amplitude a gives about a).
double tone_level(std::span<const float> mono, double freq, double rate);
double rms(std::span<const float> mono);

// Records one source by its server name (e.g. "cable_a.monitor") as stereo floats at 48 kHz
// on a thread of its own, until destroyed.
class SourceRecorder {
 public:
  static constexpr unsigned kRate = 48000;
  explicit SourceRecorder(std::string source);
  ~SourceRecorder();
  SourceRecorder(const SourceRecorder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t frames() const;
  // Frames [from, from + count) as mono (left + right) / 2, once recorded; nullopt if they do not
  // arrive within the deadline.
  std::optional<std::vector<float>> mono(size_t from, size_t count,
                                         std::chrono::milliseconds deadline) const;
  // The same for one side: 0 left, 1 right.
  std::optional<std::vector<float>> side(size_t from, size_t count, int which,
                                         std::chrono::milliseconds deadline) const;
  static size_t ms(long ms) { return kRate * static_cast<size_t>(ms) / 1000; }

 private:
  bool wait_for(size_t frames, std::chrono::milliseconds deadline) const;
  std::string source_;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<float> data_;  // interleaved stereo
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs pactl with the arguments; its standard output, or nullopt when it failed.
std::optional<std::string> pactl(const std::string& args);

// Standard error redirected into a file while alive (the whole process's fd 2).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;
  // Waits until the text contains `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline) const;

 private:
  int saved_ = -1;
  std::string path_;
};

// Polls `cond` every 5 ms until it holds or the deadline passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brimtala::test
