// Reading back what a device played, on the test desktop's sound server: private null sinks,
// a recorder of any capture endpoint (a sink's monitor above all) built on the device layer's own
// input streams, the measurements the audio tests need, and small sources with a known signal.
// Independent of any test framework, so that benchmarks can use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/source.h"
#include "platform/result.h"

namespace brimtala::probe {

using Clock = std::chrono::steady_clock;

// Runs a shell command; its standard output, without the trailing line break. `status` gets the
// exit status.
std::string run(const std::string& command, int* status = nullptr);

// Wine lists a process's endpoints once, at its first listing: a sink made later is not listed,
// a removed one stays listed, and one loaded again under a listed name is reached through its old
// entry. True under Wine; the cases that add or remove devices and expect the list to follow skip
// themselves there.
bool endpoints_fixed_per_process();

// The capture endpoint named `monitor_name` that hears what is played to `sink`, found by ear
// (a short tone) when several share that name: Wine orders render and capture endpoints each
// its own way, so the n-th monitor of a name need not be the n-th sink's. Kept for the process.
std::optional<audio::Device> monitor_by_ear(const audio::Device& sink,
                                            const std::string& monitor_name);

// A null sink of one test's own, so that tests running side by side never hear each other.
// Its monitor is the capture endpoint "Monitor of <description>".
class ScratchSink {
 public:
  struct Options {
    std::string description;  // empty: a unique one is made up
    uint32_t rate = 48000;
    uint16_t channels = 2;
    std::string format = "s16le";
  };
  // Loads the module and waits until the device layer lists the sink. Under Wine its server name
  // follows from the description, so that a test's sink loaded once before the first listing is
  // found again by every later test of the process.
  static Result<std::unique_ptr<ScratchSink>> load(Options options);
  ~ScratchSink();
  ScratchSink(const ScratchSink&) = delete;
  ScratchSink& operator=(const ScratchSink&) = delete;

  // Removes the sink now (an unplugged device); waits until the server no longer lists it.
  void unload();

  // How many streams the server has playing to this sink (its sink inputs), corked or not.
  size_t stream_count() const;

  const std::string& description() const { return description_; }
  std::string monitor_description() const { return "Monitor of " + description_; }
  const std::string& pa_name() const { return pa_name_; }
  const audio::Device& device() const { return device_; }
  audio::Device monitor() const;

 private:
  ScratchSink() = default;
  std::string pa_name_;
  std::string description_;
  uint32_t module_ = 0;
  bool loaded_ = false;
  audio::Device device_;
};

// Under Wine, before anything else lists the endpoints: loads a sink of each description, has
// the endpoints listed, and unloads them again, so that the process's list holds an entry for
// each and a later ScratchSink of one of these descriptions is found. Nothing elsewhere.
Status list_ahead(const std::vector<std::string>& descriptions);
// The same with each sink in the shape its tests load it in: Wine keeps the rate and channels
// an endpoint was first listed with, and converts to them when the sink comes back otherwise.
Status list_ahead(const std::vector<ScratchSink::Options>& sinks);

// The first device of that name and direction; nullopt when there is none.
std::optional<audio::Device> find_output(std::string_view name);
std::optional<audio::Device> find_input(std::string_view name);
// Whether the sound server lists a sink of this server name.
bool server_lists_sink(const std::string& pa_name);

// Records a capture endpoint into memory as float frames, stamping every delivered buffer with
// its arrival time.
class Recorder {
 public:
  // `kind` is the capture stream's (the request's own when not given).
  static Result<std::unique_ptr<Recorder>> start(const audio::Device& source, uint16_t channels = 2,
                                                 uint32_t rate = 48000, double max_seconds = 30,
                                                 std::optional<std::string> kind = std::nullopt);
  ~Recorder();

  uint16_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }
  size_t frames() const;
  // Waits until at least `n` frames have been recorded; false when the timeout passed first.
  bool wait_frames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `ms` more milliseconds than now have been recorded, and gives the frame count.
  size_t record_for(uint32_t ms);
  // One channel (or the interleaved frames) of [from, to).
  std::vector<float> channel(uint16_t ch, size_t from, size_t to) const;
  std::vector<float> interleaved(size_t from, size_t to) const;
  // The first frame at or after `from` with a sample beyond ±threshold, waiting up to `timeout`.
  std::optional<size_t> wait_for_sound(
      float threshold, size_t from,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The first `frames` frames of channel `ch`, at or after frame `from`, all of whose windows of
  // `window` frames reach an RMS of `threshold`: a piece without a dropout, waiting up to
  // `timeout` for one to be recorded. Use it on sounds that last long enough.
  std::optional<std::vector<float>> wait_for_steady(
      uint16_t ch, size_t from, size_t frames, size_t window, double threshold,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // When the buffer holding frame `f` was delivered.
  std::optional<Clock::time_point> arrival_of(size_t f) const;
  // When the server captured frame `f`: its buffer's arrival less the frames after it in that
  // buffer. The capture delay (latency_us()) is not taken off.
  std::optional<Clock::time_point> capture_time_of(size_t f) const;
  // The server's estimate of the capture delay, in microseconds.
  Result<uint32_t> latency_us() const { return stream_.latency_us(); }
  void stop() { stream_.close(); }

 private:
  Recorder() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  audio::Stream stream_;
  uint16_t channels_ = 2;
  uint32_t rate_ = 48000;
};

// ---- measurements (mono sample runs)
double rms(std::span<const float> x);
double peak(std::span<const float> x);
// The amplitude of the sinusoid of frequency `hz` in x (Hann-windowed single-bin DFT).
double tone_amplitude(std::span<const float> x, double rate, double hz);
// The frequency of a clean tone, from its rising zero crossings.
double frequency(std::span<const float> x, double rate);
// The longest stretch, in frames, of back-to-back windows whose RMS is below `threshold`.
size_t longest_quiet_run(std::span<const float> x, size_t window, double threshold);
// How many samples lie beyond ±threshold: the length of a constant-level sound, dropouts or not.
size_t count_beyond(std::span<const float> x, double threshold);
// Where a sound of one constant level lies in x: its first and last frame at that level (±0.01),
// how many frames are at it, and whether every frame between is at it or silent. A dropout
// shows as silence inside the span; it neither shortens the span nor adds frames at the level.
struct LevelSpan {
  size_t first = 0;
  size_t last = 0;
  size_t count = 0;
  bool clean = true;
  size_t length() const { return count ? last - first + 1 : 0; }
};
LevelSpan level_span(std::span<const float> x, float level);
// What is wrong with two sounds of `frames` frames each, at 0.3 and then 0.6, as recorded in x:
// a cut end, a lost start, a repeated piece, an overlap or the wrong order; empty when each is
// there whole, once, the second after the first. A busy test desktop drops a few milliseconds
// now and then, on PipeWire without a trace: each may come out up to `may_drop` frames short.
std::string whole_in_order(std::span<const float> x, size_t frames, size_t may_drop);
// Under 5 ms at 48 kHz: less than a rewrite that took the end of a sound with it would cut.
inline constexpr size_t kMayDrop = 240;

// ---- sources with a known signal

// A sine of the same phase on every channel; endless when frames == 0.
class SineSource : public audio::Source {
 public:
  SineSource(uint16_t channels, uint32_t rate, double hz, double amplitude, size_t frames = 0);
  uint16_t channels() const override { return channels_; }
  uint32_t sample_rate() const override { return rate_; }
  size_t read(std::span<int16_t> out) override;

 private:
  uint16_t channels_;
  uint32_t rate_;
  double hz_, amplitude_;
  size_t frames_, pos_ = 0;
};

// Per-channel constant levels (full scale = 1.0), for checking where each channel goes.
class LevelSource : public audio::Source {
 public:
  LevelSource(std::vector<double> levels, uint32_t rate, size_t frames = 0);
  uint16_t channels() const override { return static_cast<uint16_t>(levels_.size()); }
  uint32_t sample_rate() const override { return rate_; }
  size_t read(std::span<int16_t> out) override;

 private:
  std::vector<double> levels_;
  uint32_t rate_;
  size_t frames_, pos_ = 0;
};

}  // namespace brimtala::probe
