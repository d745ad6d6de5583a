// The microphone queue's delay control, without devices: the real capture and render functions
// driven by a simulated clock, with a microphone whose clock runs off the output's, wake-ups that
// come late by up to 2 ms, and a stall of the render side; then the jitter of a loaded desktop,
// with a sine through the mix that must come out whole. Deterministic: the jitter comes from a
// fixed generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "mixer/callbacks.h"
#include "mixer/clip.h"
#include "support/tone_breaks.h"

using namespace brimtala::mixer;
namespace probe = brimtala::probe;

namespace {

constexpr int64_t kMs = 1'000'000;  // ns
constexpr int64_t kPeriod = 5 * kMs;
constexpr size_t kRenderFrames = 240;  // 5 ms at 48 kHz
constexpr size_t kRefillFrames = 960;  // the whole 20 ms device buffer, asked for after an underrun
constexpr float kMicLevel = 0.5f;

struct DriftCase {
  const char* name;
  uint32_t mic_rate;
  double ppm;  // how much faster the microphone's clock runs than the output's
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

struct Window {
  double floor_ms;  // lowest depth at the end of a render buffer in this second
  double peak_ms;
  double target_ms = 0;  // the floor the controller holds, at the end of the second
};

struct SimRun {
  std::vector<Window> seconds;  // one per simulated second
  size_t zero_frames = 0;       // frames of inserted silence after the start-up second
  double drift_at_end = 0;  // the controller's integral: its estimate of the drift
  double largest_correction = 0;
};

// Ten minutes of a microphone feeding the mix; a 200 ms stall of the render side at `stall_at_s`
// (none when negative).
SimRun simulate(const DriftCase& c, double minutes, double stall_at_s) {
  auto s = std::make_shared<MixerShared>();
  {
    std::lock_guard lock(s->mutex);
    reset_microphone(*s, c.mic_rate);
  }
  const size_t capture_frames = c.mic_rate / 200;  // about 5 ms of the microphone's audio
  const std::vector<float> capture(capture_frames, kMicLevel);
  const MicInputCtx mic{s, 1, c.mic_rate};
  const MixOutputCtx out{s, 2};
  std::vector<float> buffer(2 * kRefillFrames);

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int64_t> late(0, 2 * kMs);
  // The period of exactly those frames on the microphone's own clock.
  const auto capture_period = static_cast<int64_t>(std::llround(
      static_cast<double>(capture_frames) * 1e9 / c.mic_rate / (1.0 + c.ppm * 1e-6)));
  const int64_t end = static_cast<int64_t>(minutes * 60e3) * kMs;
  const int64_t stall_from = stall_at_s < 0 ? end + 1 : static_cast<int64_t>(stall_at_s * 1e3) * kMs;
  const int64_t stall_to = stall_from + 200 * kMs;

  SimRun run;
  int64_t next_capture = 0, next_render = 2 * kMs;
  int64_t capture_due = next_capture + late(rng), render_due = next_render + late(rng);
  bool refill = false;
  Window w{1e9, -1e9};
  int64_t second_end = 1000 * kMs;
  while (std::min(capture_due, render_due) < end) {
    if (capture_due <= render_due) {
      on_mic_input(mic, capture);
      next_capture += capture_period;
      capture_due = next_capture + late(rng);
      continue;
    }
    const int64_t now = render_due;
    next_render += kPeriod;
    render_due = next_render + late(rng);
    if (now >= stall_from && now < stall_to) {
      refill = true;  // the device played out its buffer meanwhile
      continue;
    }
    const size_t frames = refill ? kRefillFrames : kRenderFrames;
    refill = false;
    const std::span<float> b(buffer.data(), 2 * frames);
    on_mix_output(out, b);
    double depth_ms, correction, target_ms;
    {
      std::lock_guard lock(s->mutex);
      depth_ms = mic_depth(*s) * 1000.0 / c.mic_rate;
      target_ms = mic_target(*s) * 1000.0 / c.mic_rate;
      correction = s->mic_delay.correction;
      run.drift_at_end = s->mic_delay.integral;
    }
    if (now >= 1000 * kMs) {
      for (size_t k = 0; k < frames; ++k) run.zero_frames += b[2 * k] == 0.0f;
    }
    run.largest_correction = std::max(run.largest_correction, std::fabs(correction));
    w.floor_ms = std::min(w.floor_ms, depth_ms);
    w.peak_ms = std::max(w.peak_ms, depth_ms);
    if (now >= second_end) {
      w.target_ms = target_ms;
      run.seconds.push_back(w);
      w = Window{1e9, -1e9};
      second_end += 1000 * kMs;
    }
  }
  return run;
}

class MicQueueDelay : public testing::TestWithParam<DriftCase> {};

// The band: the floor above zero (no buffer ends starved) and within a few milliseconds of the
// target, which here covers the two sides' bursts (5 ms pieces, 2 ms of lateness, a whole buffer
// after the stall) and stays far below any stall; as the two clocks' wake-ups slide past each
// other the floor seen wanders by up to one buffer, which the controller follows slowly. Above
// the floor, no more than the bursts of the two sides with room to spare.
constexpr double kCaptureMs = 5.0, kWander = kCaptureMs, kBurstRoom = 20.0;

void expect_in_band(const Window& w, size_t second, double extra_ms = 0) {
  EXPECT_GT(w.floor_ms, 0.0) << "second " << second;
  EXPECT_LT(w.target_ms, kMicMaxTargetMs + 0.01) << "second " << second;
  EXPECT_LT(w.floor_ms, w.target_ms + kWander + extra_ms) << "second " << second;
  EXPECT_LT(w.peak_ms, w.floor_ms + kBurstRoom) << "second " << second;
}

TEST_P(MicQueueDelay, DriftIsAbsorbedByTheStepWithNoSilence) {
  const DriftCase& c = GetParam();
  const SimRun run = simulate(c, 10, -1);
  ASSERT_GE(run.seconds.size(), 599u);
  // The controller takes its time to find the drift (about 20 s); from then on the band holds.
  for (size_t k = 30; k < run.seconds.size(); ++k) expect_in_band(run.seconds[k], k);
  EXPECT_EQ(run.zero_frames, 0u);
  EXPECT_NEAR(run.drift_at_end, c.ppm * 1e-6, 60e-6) << "the step follows the drift";
  EXPECT_LE(run.largest_correction, kMicMaxCorrection);
}

TEST_P(MicQueueDelay, StalledRenderIsBackInItsBandWithinASecond) {
  const DriftCase& c = GetParam();
  constexpr double kStallAt = 300.5;
  const SimRun run = simulate(c, 6, kStallAt);
  ASSERT_GE(run.seconds.size(), 359u);
  const auto stall_second = static_cast<size_t>(kStallAt);
  const Window& during = run.seconds[stall_second];
  EXPECT_GT(during.peak_ms, 150.0) << "the stall queued its audio";
  // The second that ends 1.3 s after the stall has ended is in the band again, and every one
  // after it; the drop may leave up to 5 ms more, so as to splice where the audio matches.
  const double splice_ms = 1000.0 * kConcealMinPeriod / c.mic_rate;
  for (size_t k = stall_second + 2; k < run.seconds.size(); ++k) {
    expect_in_band(run.seconds[k], k, splice_ms);
  }
  EXPECT_EQ(run.zero_frames, 0u) << "dropping the excess never starves the queue";
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, MicQueueDelay,
    testing::Values(DriftCase{"Fast200ppm", 48000, 200}, DriftCase{"Slow200ppm", 48000, -200},
                    DriftCase{"Fast200ppmAt44100", 44100, 200}, DriftCase{"Exact", 48000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a loaded desktop

// Wake-ups as a trace of the test desktop showed them with twice as many busy processes as cores
// and other builds beside (about 4 minutes each on PulseAudio and PipeWire): each side's wake-up
// comes up to 4 ms late on its own (three quarters of the lateness seen), and about every 2 s the
// whole machine stalls both sides at once (nine in ten of the longer gaps seen were shared), for
// a length drawn from the gaps seen, 31 ms to 422 ms. The render side is then asked for what
// played out meanwhile, up to the most the trace showed: 15 ms on PulseAudio (the 20 ms buffer
// less the request in flight), while PipeWire asks for one quantum however late. The capture
// side's backlog comes as pieces one after another.
struct LoadCase {
  const char* name;
  size_t capture_frames;  // the pieces seen: 5 ms on PulseAudio, 11 ms on PipeWire
  size_t render_frames;   // the requests seen: 5 ms, or 256 frames on PipeWire
  size_t render_most;     // the largest request after a late wake-up
  double ppm;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

constexpr int64_t kStallEveryMs = 2000;
constexpr int64_t kStallMs[] = {31, 31, 33, 33, 39, 39, 79, 79, 130, 422};  // deciles seen
constexpr double kToneHz = 440.0;

struct LoadRun {
  std::vector<float> out;          // the microphone's part of the mix, from the first second
  std::vector<int64_t> refill_ms;  // when each refill after the start began
  size_t drops = 0;
  double largest_target_ms = 0;
};

// `capture_stall` / `render_stall`: one side alone held off for that long at 30 s, as a
// microphone that stops for a moment or a render thread that is preempted would.
LoadRun simulate_loaded(const LoadCase& c, double minutes, bool machine_stalls,
                        int64_t capture_stall_ms = 0, int64_t render_stall_ms = 0) {
  constexpr uint32_t kRate = 48000;
  auto s = std::make_shared<MixerShared>();
  {
    std::lock_guard lock(s->mutex);
    reset_microphone(*s, kRate);
  }
  const MicInputCtx mic{s, 1, kRate};
  const MixOutputCtx out{s, 1};
  std::vector<float> piece(c.capture_frames);
  std::vector<float> buffer(kRefillFrames);
  std::mt19937 rng(19);
  std::uniform_int_distribution<int64_t> late(0, 4 * kMs);
  std::exponential_distribution<double> gap(1.0 / kStallEveryMs);
  std::uniform_int_distribution<size_t> pick(0, std::size(kStallMs) - 1);

  const int64_t end = static_cast<int64_t>(minutes * 60e3) * kMs;
  const auto capture_period = static_cast<int64_t>(
      std::llround(static_cast<double>(c.capture_frames) * 1e9 / kRate / (1.0 + c.ppm * 1e-6)));
  const auto render_period =
      static_cast<int64_t>(static_cast<double>(c.render_frames) * 1e9 / kRate);
  // The machine's stalls, and the one side's own.
  std::vector<std::pair<int64_t, int64_t>> stalls;
  for (int64_t t = 0; machine_stalls;) {
    t += static_cast<int64_t>(gap(rng)) * kMs;
    if (t >= end) break;
    stalls.emplace_back(t, t + kStallMs[pick(rng)] * kMs);
    t = stalls.back().second;
  }
  auto after_stalls = [&](int64_t t, int64_t own_from, int64_t own_ms) {
    if (own_ms > 0 && t >= own_from && t < own_from + own_ms * kMs) t = own_from + own_ms * kMs;
    for (auto [a, b] : stalls) {
      if (t >= a && t < b) return b + late(rng);
    }
    return t;
  };
  const int64_t own_at = 30'000 * kMs;

  LoadRun run;
  const double w = 2 * 3.14159265358979323846 * kToneHz / kRate;
  uint64_t phase = 0;
  int64_t next_capture = 0;
  int64_t capture_due = after_stalls(late(rng), own_at, capture_stall_ms);
  int64_t last_render = 0, next_render = 2 * kMs;
  double owed = 0.0;  // frames played out on the device and not yet asked for
  int64_t render_due = after_stalls(2 * kMs + late(rng), own_at, render_stall_ms);
  size_t refills_seen = 1;  // the start
  while (std::min(capture_due, render_due) < end) {
    if (capture_due <= render_due) {
      for (float& x : piece) {
        x = kMicLevel * static_cast<float>(std::sin(w * static_cast<double>(phase++ % kRate)));
      }
      on_mic_input(mic, piece);
      next_capture += capture_period;
      capture_due = std::max(capture_due, after_stalls(next_capture + late(rng), own_at,
                                                       capture_stall_ms));
      continue;
    }
    const int64_t now = render_due;
    next_render += render_period;
    render_due = std::max(now, after_stalls(next_render + late(rng), own_at, render_stall_ms));
    // The server asks for what played out since the last request, in whole requests, up to the
    // most it asks at once; past that the device ran dry and the rest is not asked for.
    owed += static_cast<double>(now - last_render) * kRate / 1e9;
    last_render = now;
    const size_t asked = std::min(static_cast<size_t>(owed / static_cast<double>(c.render_frames)) *
                                      c.render_frames,
                                  c.render_most);
    if (asked == 0) continue;
    owed = asked == c.render_most ? 0.0 : owed - static_cast<double>(asked);
    const std::span<float> b(buffer.data(), asked);
    on_mix_output(out, b);
    std::lock_guard lock(s->mutex);
    if (s->mic_delay.refills > refills_seen) {
      refills_seen = s->mic_delay.refills;
      run.refill_ms.push_back(now / kMs);
    }
    run.drops = s->mic_delay.drops;
    if (now >= 1000 * kMs) {
      run.out.insert(run.out.end(), b.begin(), b.end());
      run.largest_target_ms = std::max(run.largest_target_ms, mic_target(*s) / 48.0);
    }
  }
  return run;
}

class MicQueueUnderLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(MicQueueUnderLoad, SettlesAndThenNeverRunsDry) {
  const LoadCase& c = GetParam();
  const LoadRun run = simulate_loaded(c, 11, true);
  std::vector<int64_t> late_refills;
  for (int64_t ms : run.refill_ms) {
    if (ms >= 60'000) late_refills.push_back(ms);
  }
  EXPECT_TRUE(late_refills.empty()) << late_refills.size() << " refills after the first minute, "
                                    << "the first at " << late_refills.front() << " ms; target up to "
                                    << run.largest_target_ms << " ms";
  const probe::ToneBreaks b = probe::tone_breaks(run.out, 48000, kToneHz, kMicLevel, 2400);
  EXPECT_TRUE(b.at.empty()) << b.holes << " holes and " << b.jumps << " jumps, the first at "
                            << (b.at.empty() ? 0 : b.at.front()) << " frames";
  EXPECT_GT(run.drops, 0u) << "the machine's stalls queue audio that must be dropped";
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, MicQueueUnderLoad,
    testing::Values(LoadCase{"PulseAudio", 240, 240, 720, 80},
                    LoadCase{"PipeWire", 528, 256, 256, -80}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConcealCase {
  const char* name;
  int64_t capture_stall_ms;
  int64_t render_stall_ms;
  bool refills;  // else: drops
};
void PrintTo(const ConcealCase& c, std::ostream* os) { *os << c.name; }

class MicConcealment : public testing::TestWithParam<ConcealCase> {};

TEST_P(MicConcealment, KeepsASineWithoutAJumpOrAHole) {
  const ConcealCase& c = GetParam();
  const LoadRun run =
      simulate_loaded(LoadCase{"", 240, 240, 720, 0}, 1, false, c.capture_stall_ms, c.render_stall_ms);
  if (c.refills) {
    ASSERT_FALSE(run.refill_ms.empty()) << "the queue never ran dry";
  } else {
    ASSERT_GT(run.drops, 0u) << "nothing was dropped";
  }
  const probe::ToneBreaks b = probe::tone_breaks(run.out, 48000, kToneHz, kMicLevel, 1);
  EXPECT_TRUE(b.at.empty()) << b.holes << " holes and " << b.jumps << " jumps, the first at "
                            << (b.at.empty() ? 0 : b.at.front()) << " frames";
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, MicConcealment,
    testing::Values(ConcealCase{"MicrophoneStopsFor40ms", 40, 0, true},
                    ConcealCase{"MicrophoneStopsFor90ms", 90, 0, true},
                    ConcealCase{"RenderHeldOffFor200ms", 0, 200, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- clips built in pieces

struct PieceCase {
  const char* name;
  size_t channels;
  uint32_t rate;
  size_t frames;
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class ClipInPieces : public testing::TestWithParam<PieceCase> {};

TEST_P(ClipInPieces, GivesTheSameClipAsTheWholeSequence) {
  const PieceCase& c = GetParam();
  std::vector<float> samples(c.frames * c.channels + 1);  // and a trailing partial frame
  for (size_t k = 0; k < samples.size(); ++k) {
    samples[k] = static_cast<float>(std::sin(0.37 * static_cast<double>(k)) * 0.8);
  }
  const std::vector<float> whole = to_stereo_48k(samples, c.channels, c.rate);
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> piece(0, 37);  // pieces that split frames, empty ones too
  ClipBuilder b(c.channels, c.rate, c.frames / 2);     // a stated length that is wrong
  for (size_t at = 0; at < samples.size();) {
    const size_t n = std::min(piece(rng), samples.size() - at);
    b.push(std::span<const float>(samples.data() + at, n));
    at += n;
  }
  EXPECT_EQ(b.finish(), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ClipInPieces,
    testing::Values(PieceCase{"Stereo44100", 2, 44100, 5000}, PieceCase{"Mono22050", 1, 22050, 3001},
                    PieceCase{"SixChannels96000", 6, 96000, 2999},
                    PieceCase{"Stereo192000", 2, 192000, 1003},
                    PieceCase{"Stereo48000AsItIs", 2, 48000, 1000},
                    PieceCase{"OneFrame8000", 2, 8000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
