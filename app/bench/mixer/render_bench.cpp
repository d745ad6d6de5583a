// Cost of the mixer's stream callbacks per frame: the render callback (microphone resampled and
// clip mixed, clamped and converted) and the capture callback (frames appended to the queue).
//   build/app/bench/mixer/mixer_render_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "mixer/callbacks.h"

namespace {

using namespace brimtala::mixer;

constexpr size_t kBufferFrames = 960;  // 20 ms at 48 kHz, the device buffer asked for

// A state with a clip of `seconds` and a microphone queue at the depth the delay controller
// holds; the loop below tops the queue up by one capture buffer per render buffer, off the
// clock, as the capture thread would.
std::shared_ptr<MixerShared> loaded(uint32_t mic_rate, double seconds) {
  auto s = std::make_shared<MixerShared>();
  reset_microphone(*s, mic_rate);
  const auto clip_frames = static_cast<size_t>(48000 * seconds);
  s->clip.resize(2 * clip_frames);
  for (size_t k = 0; k < s->clip.size(); ++k) s->clip[k] = 0.3f * std::sin(0.13f * k);
  s->clip_gain = 0.8f;
  s->mic_gain = 0.9f;
  return s;
}

std::vector<float> mic_buffer(uint32_t mic_rate) {
  std::vector<float> mono(mic_rate / 50);  // 20 ms, what one render buffer consumes
  for (size_t k = 0; k < mono.size(); ++k) mono[k] = 0.5f * std::sin(0.0576f * k);
  return mono;
}

template <class T, void (*Render)(const MixOutputCtx&, std::span<T>)>
void BM_Render(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  const auto mic_rate = static_cast<uint32_t>(state.range(1));
  constexpr double kSeconds = 20;
  auto s = loaded(mic_rate, kSeconds);
  const std::vector<float> mic = mic_buffer(mic_rate);
  for (int k = 0; k < 2; ++k) push_input_frames(s, mic, 1, mic_rate);
  std::vector<T> out(kBufferFrames * channels);
  const size_t buffers = static_cast<size_t>(kSeconds * 48000) / kBufferFrames - 2;
  size_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (done == buffers) {  // the clip played out: load it again
      s = loaded(mic_rate, kSeconds);
      for (int k = 0; k < 2; ++k) push_input_frames(s, mic, 1, mic_rate);
      done = 0;
    }
    push_input_frames(s, mic, 1, mic_rate);
    state.ResumeTiming();
    Render(MixOutputCtx{s, channels}, out);
    benchmark::DoNotOptimize(out.data());
    ++done;
  }
  {
    std::lock_guard lock(s->mutex);
    state.counters["mic_refills"] = static_cast<double>(s->mic_delay.refills);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBufferFrames));
  // Seconds per frame, shown with an SI prefix (4.2n = 4.2 ns).
  state.counters["per_frame"] = benchmark::Counter(
      kBufferFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void mix_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ch", "mic_rate"});
  b->Args({2, 48000})->Args({2, 44100})->Args({1, 48000})->Args({6, 48000});
}

BENCHMARK(BM_Render<float, on_mix_output>)->Name("render_f32")->Apply(mix_args);
BENCHMARK(BM_Render<int16_t, on_mix_output>)->Name("render_i16")->Apply(mix_args);
BENCHMARK(BM_Render<uint16_t, on_mix_output>)->Name("render_u16")->Apply(mix_args);

// The capture side: 10 ms buffers appended at the one-second cap, so every call also trims.
void BM_Capture(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  auto s = std::make_shared<MixerShared>();
  const MicInputCtx ctx{s, channels, 48000};
  std::vector<float> buf(480 * channels, 0.25f);
  for (int k = 0; k < 200; ++k) on_mic_input(ctx, buf);  // fill to the cap
  for (auto _ : state) {
    on_mic_input(ctx, buf);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 480));
}
BENCHMARK(BM_Capture)->Name("capture_f32")->ArgName("ch")->Arg(1)->Arg(2);

void BM_CaptureI16(benchmark::State& state) {
  auto s = std::make_shared<MixerShared>();
  const MicInputCtx ctx{s, 1, 48000};
  std::vector<int16_t> buf(480, 8000);
  for (int k = 0; k < 200; ++k) on_mic_input(ctx, buf);
  for (auto _ : state) {
    on_mic_input(ctx, buf);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 480));
}
BENCHMARK(BM_CaptureI16)->Name("capture_i16_mono");

}  // namespace

BENCHMARK_MAIN();
