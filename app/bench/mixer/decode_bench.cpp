// What a PlayMixed of a three-minute MP3 costs before the clip is installed: the whole-file
// decode through the decoder's sample sequence and the conversion to stereo 48 kHz, beside
// `ffmpeg -f s16le` decoding the same file to nothing.
//   build/app/bench/mixer/mixer_decode_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "mixer/mixer_shared.h"
#include "platform/audio/decoder.h"
#include "platform/os/file.h"

namespace {

using namespace brimtala;

const std::string& long_mp3() {
  static const std::string path = [] {
    const std::string dir = "/tmp/brimtala-mixer-bench-fixtures";
    const std::string cmd =
        std::string(BRIMTALA_MAKE_FIXTURES) + " " + dir + " long >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return dir + "/long_3min.mp3";
  }();
  return path;
}

std::unique_ptr<audio::Decoder> open_decoder() {
  auto file = os::File::open_read(long_mp3());
  if (!file) std::abort();
  auto d = audio::Decoder::from_file(std::move(file).value());
  if (!d) std::abort();
  return std::move(d).value();
}

void BM_DecodeAll(benchmark::State& state) {
  size_t samples = 0;
  for (auto _ : state) {
    auto d = open_decoder();
    mixer::DecodedAudio a = mixer::decode_all(*d);
    samples = a.samples.size();
    benchmark::DoNotOptimize(a.samples.data());
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_DecodeAll)->Name("decode_all")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole of PlayMixed's work before the lock: decode and to_stereo_48k.
void BM_ClipFrom(benchmark::State& state) {
  size_t clip_bytes = 0;
  for (auto _ : state) {
    auto d = open_decoder();
    std::vector<float> clip = mixer::clip_from(*d, long_mp3());
    clip_bytes = clip.size() * sizeof(float);
    benchmark::DoNotOptimize(clip.data());
  }
  state.counters["clip_MB"] = static_cast<double>(clip_bytes) / 1e6;
  state.counters["bytes_per_s"] = static_cast<double>(clip_bytes) / 180.0;
}
BENCHMARK(BM_ClipFrom)->Name("decode_and_to_stereo_48k")->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_ToStereo48k(benchmark::State& state) {
  auto d = open_decoder();
  mixer::DecodedAudio a = mixer::decode_all(*d);
  for (auto _ : state) {
    std::vector<float> clip = mixer::to_stereo_48k(a.samples, a.channels, a.rate);
    benchmark::DoNotOptimize(clip.data());
  }
}
BENCHMARK(BM_ToStereo48k)->Name("to_stereo_48k_only")->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The reference: the FFmpeg command line decoding the same file to signed 16-bit, discarded.
void BM_FfmpegS16le(benchmark::State& state) {
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -i " + long_mp3() + " -f s16le -y /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_FfmpegS16le)->Name("ffmpeg_f_s16le")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  long_mp3();  // made once, before anything is timed
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
