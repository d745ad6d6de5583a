// What a PlayMixed of a three-minute MP3 costs before the clip is installed (opening the file,
// decoding it, converting it to stereo 48 kHz), beside the ffmpeg program decoding and
// resampling the same file to 48 kHz. Like with like: every figure is wall time; ffmpeg's
// includes its process start, so its own -benchmark figure (rtime, the work alone) is reported
// beside it. Each run checks that the clip has as many frames as the file's decoded length
// gives at 48 kHz, and ffmpeg's output as many within its resampler's edge.
//   build/app/bench/mixer/mixer_decode_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mixer/clip.h"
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

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The file's decoded length in frames at its own rate and the rate, as ffmpeg decodes it.
struct Truth {
  uint64_t frames = 0;
  uint32_t rate = 0;
  uint64_t frames_48k = 0;  // what the clip must hold
};
const Truth& truth() {
  static const Truth t = [] {
    Truth t;
    const std::string bytes = output_of("ffmpeg -nostdin -loglevel error -i " + long_mp3() +
                                        " -ac 2 -f s16le - | wc -c");
    t.frames = std::stoull(bytes) / 4;
    t.rate = static_cast<uint32_t>(std::stoul(output_of(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 " +
        long_mp3())));
    t.frames_48k =
        static_cast<uint64_t>(static_cast<double>(t.frames) / (static_cast<double>(t.rate) / 48000.0));
    return t;
  }();
  return t;
}

std::unique_ptr<audio::Decoder> open_decoder() {
  auto file = os::File::open_read(long_mp3());
  if (!file) std::abort();
  auto d = audio::Decoder::from_file(std::move(file).value());
  if (!d) std::abort();
  return std::move(d).value();
}

// The whole of PlayMixed's work before the lock.
void BM_ClipFrom(benchmark::State& state) {
  size_t frames = 0;
  for (auto _ : state) {
    auto d = open_decoder();
    std::vector<float> clip = mixer::clip_from(*d, long_mp3());
    frames = clip.size() / 2;
    benchmark::DoNotOptimize(clip.data());
  }
  if (frames != truth().frames_48k) {
    state.SkipWithError(("clip has " + std::to_string(frames) + " frames, the file gives " +
                         std::to_string(truth().frames_48k))
                            .c_str());
  }
  state.counters["frames_48k"] = static_cast<double>(frames);
}
BENCHMARK(BM_ClipFrom)->Name("play_mixed_clip_build")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

// Decoding alone, in the same blocks, to show what the conversion adds.
void BM_DecodeOnly(benchmark::State& state) {
  uint64_t frames = 0;
  std::vector<int16_t> buf(8192);
  for (auto _ : state) {
    auto d = open_decoder();
    uint64_t samples = 0;
    while (size_t n = d->read(buf)) samples += n;
    frames = samples / d->channels();
  }
  if (frames != truth().frames) state.SkipWithError("decoded length differs from ffmpeg's");
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_DecodeOnly)->Name("decode_only")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(2.0);

// The reference: the ffmpeg program decoding and resampling the same file to 48 kHz stereo
// float, output discarded after counting it; process start included.
void BM_Ffmpeg48k(benchmark::State& state) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -i " + long_mp3() +
                          " -ar 48000 -ac 2 -f f32le - 2>/tmp/brimtala-ffmpeg-bench.txt | wc -c";
  double rtime_sum = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    frames = std::stoull(output_of(cmd)) / 8;
    state.PauseTiming();
    const std::string log = output_of("cat /tmp/brimtala-ffmpeg-bench.txt");
    const size_t at = log.find("rtime=");
    if (at != std::string::npos) rtime_sum += std::atof(log.c_str() + at + 6);
    state.ResumeTiming();
  }
  const double diff = std::fabs(static_cast<double>(frames) - static_cast<double>(truth().frames_48k));
  if (diff > 48000 * 0.05) state.SkipWithError("ffmpeg's output is not the file's length");
  state.counters["frames_48k"] = static_cast<double>(frames);
  state.counters["own_rtime_ms"] = 1000.0 * rtime_sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Ffmpeg48k)->Name("ffmpeg_decode_resample_48k")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  long_mp3();  // made once, before anything is timed
  std::printf("file: %llu frames at %u Hz, %llu at 48 kHz\n",
              static_cast<unsigned long long>(truth().frames), truth().rate,
              static_cast<unsigned long long>(truth().frames_48k));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
