/*
 * Measures and desktop chores for the mixer tests: a Goertzel tone level and an RMS over mono
 * samples, a recorder that keeps appending a PulseAudio source's stereo samples from its own
 * thread until destroyed, a pactl runner, and a redirect of the process's standard error into a
 * temporary file. The recorder's readers wait through eventually until the asked frames exist,
 * then copy them under the same mutex the reading thread appends under.
 */
#include "cable_probe.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>

namespace brimtala::test {

// For a sine of amplitude a filling whole cycles of freq over N samples, the final power is about
// (aN/2)², so 2·sqrt(power)/N gives back a; empty input gives 0.
double tone_level(std::span<const float> mono, double freq, double rate) {
  if (mono.empty()) return 0.0;
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * freq / rate);
  double s1 = 0.0, s2 = 0.0;
  for (float x : mono) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // max keeps a tiny negative power from rounding out of the square root.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(mono.size());
}

double rms(std::span<const float> mono) {
  if (mono.empty()) return 0.0;
  double sum = 0.0;
  for (float x : mono) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(mono.size()));
}

SourceRecorder::SourceRecorder(std::string source) : source_(std::move(source)) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = kRate;
  spec.channels = 2;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // 5 ms of float stereo: 240 frames at 48 kHz, 1920 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(5000, &spec));
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "brimtala-mixer-tests", PA_STREAM_RECORD, source_.c_str(),
                               "probe", &spec, nullptr, &attr, &err);
  // No thread is started, so ok() is false and the destructor has nothing to join.
  if (!s) {
    error_ = "cannot record " + source_ + ": " + pa_strerror(err);
    return;
  }
  thread_ = std::thread([this, s] {
    std::vector<float> block(2 * kRate / 200);  // 5 ms
    while (!stop_) {
      int e = 0;
      // stop_ is checked only between reads, so the destructor's join waits for the read in
      // progress; a read error also ends the loop, and the stream is freed on this thread.
      if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &e) < 0) break;
      std::lock_guard lock(mu_);
      data_.insert(data_.end(), block.begin(), block.end());
    }
    pa_simple_free(s);
  });
}

SourceRecorder::~SourceRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

size_t SourceRecorder::frames() const {
  std::lock_guard lock(mu_);
  return data_.size() / 2;
}

bool SourceRecorder::wait_for(size_t n, std::chrono::milliseconds deadline) const {
  return eventually([&] { return frames() >= n; }, deadline);
}

std::optional<std::vector<float>> SourceRecorder::mono(size_t from, size_t count,
                                                       std::chrono::milliseconds deadline) const {
  // Waiting for from + count frames first keeps every index below data_'s size.
  if (!wait_for(from + count, deadline)) return std::nullopt;
  std::lock_guard lock(mu_);
  std::vector<float> out(count);
  for (size_t k = 0; k < count; ++k) {
    out[k] = 0.5f * (data_[2 * (from + k)] + data_[2 * (from + k) + 1]);
  }
  return out;
}

std::optional<std::vector<float>> SourceRecorder::side(size_t from, size_t count, int which,
                                                       std::chrono::milliseconds deadline) const {
  if (!wait_for(from + count, deadline)) return std::nullopt;
  std::lock_guard lock(mu_);
  std::vector<float> out(count);
  for (size_t k = 0; k < count; ++k) out[k] = data_[2 * (from + k) + which];
  return out;
}

std::optional<std::string> pactl(const std::string& args) {
  std::string cmd = "pactl " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero exit status discards whatever was printed.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/brimtala-mixer-stderr.XXXXXX";
  int fd = ::mkstemp(tmpl);
  path_ = tmpl;
  // Flushing first sends anything already buffered to the old standard error; dup keeps that
  // target for the destructor, and fd can be closed once fd 2 refers to the file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool StderrCapture::wait_for(const std::string& needle, std::chrono::milliseconds deadline) const {
  return eventually([&] { return text().find(needle) != std::string::npos; }, deadline);
}

}  // namespace brimtala::test
