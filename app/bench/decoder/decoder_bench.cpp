// Decoding a three-minute MP3 to interleaved 16-bit samples: our decoder through read() and
// through next_sample(), against `ffmpeg -f s16le` writing to /dev/null. The counter
// `audio_x` is seconds of audio decoded per second of wall time; the two should be within 10%.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/audio/decoder.h"
#include "platform/os/file.h"

using brimtala::audio::Decoder;

namespace {

std::string long_mp3;
constexpr double kAudioSeconds = 180;

std::unique_ptr<Decoder> open_long(benchmark::State& state) {
  auto file = brimtala::os::File::open_read(long_mp3);
  if (!file.ok()) {
    state.SkipWithError(file.error().c_str());
    return nullptr;
  }
  auto d = Decoder::from_file(std::move(file.value()));
  if (!d.ok()) {
    state.SkipWithError(d.error().c_str());
    return nullptr;
  }
  return std::move(d.value());
}

void report(benchmark::State& state) {
  state.counters["audio_x"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecoderRead(benchmark::State& state) {
  std::vector<int16_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = open_long(state);
    if (!d) return;
    size_t total = 0;
    while (size_t n = d->read(buf)) total += n;
    benchmark::DoNotOptimize(total);
  }
  report(state);
}
BENCHMARK(BM_DecoderRead)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecoderNextSample(benchmark::State& state) {
  for (auto _ : state) {
    auto d = open_long(state);
    if (!d) return;
    int64_t sum = 0;
    while (auto s = d->next_sample()) sum += *s;
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}
BENCHMARK(BM_DecoderNextSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the engine thread waits for before a sound starts.
void BM_DecoderOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto d = open_long(state);
    benchmark::DoNotOptimize(d.get());
  }
}
BENCHMARK(BM_DecoderOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FfmpegCli(benchmark::State& state) {
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + long_mp3 + "' -f s16le /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  report(state);
}
BENCHMARK(BM_FfmpegCli)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("BRIMTALA_FIXTURES");
  const std::string dir = env && *env ? env : BRIMTALA_FIXTURES_DIR;
  long_mp3 = dir + "/long_3min.mp3";
  if (!std::filesystem::exists(long_mp3)) {
    std::fprintf(stderr, "making %s\n", long_mp3.c_str());
    const std::string cmd = std::string("'") + BRIMTALA_MAKE_FIXTURES + "' '" + dir + "' long";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not make the fixtures\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
