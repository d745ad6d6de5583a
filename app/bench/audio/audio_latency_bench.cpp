// How soon sound is heard through the audio layers, read back from a null sink's monitor:
//   - Sink::append to the first non-silent sample (the playback layer, default 20 ms buffer);
//   - a sample written in a raw device callback to its arrival on the monitor, per buffer target;
//   - Stream::play() to the first data callback.
// Each figure is the median of 50 runs. The monitor path adds its own capture delay, reported as
// `capture_ms` beside each result; `server_ms` is the server's own estimate of the output delay.
// Run on the test desktop:
//   scripts/test-desktop build-x/app/bench/audio/audio_latency_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/device.h"
#include "platform/audio/playback.h"
#include "support/audio_probe.h"

namespace {

using namespace std::chrono;
using namespace brimtala;
using probe::Clock;

constexpr float kThreshold = 0.01f;

struct Bench {
  std::unique_ptr<probe::ScratchSink> sink;
  std::unique_ptr<probe::Recorder> rec;
};

Bench& bench() {
  static Bench b = [] {
    Bench b;
    auto sink = probe::ScratchSink::load({});
    if (!sink) std::abort();
    b.sink = std::move(sink.value());
    auto rec = probe::Recorder::start(b.sink->monitor(), 2, 48000, 600);
    if (!rec) std::abort();
    b.rec = std::move(rec.value());
    return b;
  }();
  return b;
}

// Waits for silence on the monitor, so that the next run starts from it.
void wait_silent(probe::Recorder& rec) {
  for (;;) {
    size_t now = rec.record_for(30);
    if (probe::peak(rec.channel(0, now - 1200, now)) == 0.0) return;
  }
}

double capture_ms(const probe::Recorder& rec) {
  auto l = rec.latency_us();
  return l ? l.value() / 1000.0 : -1.0;
}

void BM_AppendToHeard(benchmark::State& state) {
  Bench& b = bench();
  auto out = audio::open_output_stream(b.sink->device());
  if (!out) {
    state.SkipWithError(out.error().c_str());
    return;
  }
  wait_silent(*b.rec);
  for (auto _ : state) {
    auto sink = audio::Sink::create(out.value().handle());
    const size_t from = b.rec->frames();
    const auto t0 = Clock::now();
    sink.value().append(std::make_unique<probe::SineSource>(2, 48000, 1000.0, 0.5));
    auto f = b.rec->wait_for_sound(kThreshold, from, 5s);
    auto t1 = f ? b.rec->capture_time_of(*f) : std::nullopt;
    if (!t1) {
      state.SkipWithError("the sound never arrived");
      return;
    }
    state.SetIterationTime(duration<double>(*t1 - t0).count());
    sink.value().stop();
    wait_silent(*b.rec);
  }
  state.counters["capture_ms"] = capture_ms(*b.rec);
}
BENCHMARK(BM_AppendToHeard)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(50)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// A raw stream writing silence until asked for a tone; the time is taken in the callback that
// writes the tone's first sample, at the position of that sample in the buffer.
void BM_WrittenToHeard(benchmark::State& state) {
  Bench& b = bench();
  struct Shared {
    std::atomic<bool> tone{false};
    std::atomic<int64_t> first_ns{0};  // steady clock
    uint64_t phase = 0;
  };
  auto sh = std::make_shared<Shared>();
  auto s = audio::build_output_stream(
      b.sink->device(), audio::StreamRequest{2, 48000, static_cast<uint32_t>(state.range(0))},
      std::function<void(std::span<float>)>([sh](std::span<float> out) {
        if (!sh->tone.load()) {
          std::fill(out.begin(), out.end(), 0.0f);
          return;
        }
        if (sh->first_ns.load() == 0) {
          sh->first_ns = Clock::now().time_since_epoch().count();
          sh->phase = 0;
        }
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
          // A cosine: the very first sample is at full level.
          out[i] = out[i + 1] =
              static_cast<float>(0.5 * std::cos(2 * 3.14159265358979 * 1000.0 *
                                                static_cast<double>(sh->phase++) / 48000.0));
        }
      }),
      nullptr);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  if (!s.value().play()) {
    state.SkipWithError("play failed");
    return;
  }
  wait_silent(*b.rec);
  double server_ms = 0;
  for (auto _ : state) {
    const size_t from = b.rec->frames();
    sh->first_ns = 0;
    sh->tone = true;
    auto f = b.rec->wait_for_sound(kThreshold, from, 5s);
    auto t1 = f ? b.rec->capture_time_of(*f) : std::nullopt;
    if (!t1) {
      state.SkipWithError("the sound never arrived");
      return;
    }
    const Clock::time_point t0{Clock::duration(sh->first_ns.load())};
    state.SetIterationTime(duration<double>(*t1 - t0).count());
    if (auto l = s.value().latency_us()) server_ms = l.value() / 1000.0;
    sh->tone = false;
    wait_silent(*b.rec);
  }
  state.counters["server_ms"] = server_ms;
  state.counters["capture_ms"] = capture_ms(*b.rec);
}
BENCHMARK(BM_WrittenToHeard)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(50)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PlayToFirstCallback(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto first = std::make_shared<std::atomic<int64_t>>(0);
    auto s = audio::build_output_stream(
        b.sink->device(), audio::StreamRequest{2, 48000, 20},
        std::function<void(std::span<float>)>([first](std::span<float> out) {
          std::fill(out.begin(), out.end(), 0.0f);
          if (first->load() == 0) *first = Clock::now().time_since_epoch().count();
        }),
        nullptr);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    const auto t0 = Clock::now();
    if (!s.value().play()) {
      state.SkipWithError("play failed");
      return;
    }
    while (first->load() == 0) std::this_thread::sleep_for(100us);
    state.SetIterationTime(
        duration<double>(Clock::time_point{Clock::duration(first->load())} - t0).count());
  }
}
BENCHMARK(BM_PlayToFirstCallback)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(50)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
