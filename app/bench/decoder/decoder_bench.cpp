// Decoding a three-minute MP3 to interleaved 16-bit samples: our decoder through read() and
// through next_sample(), beside ffmpeg decoding the same file to the same form (s16le, written to
// /dev/null) as timed by ffmpeg itself (`-benchmark`, its wall time without its process start).
// Every figure is wall time; `audio_x` is seconds of audio decoded per second of it. Each of our
// runs must give as many samples as ffmpeg decodes from the file, or the row reports an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/decoder.h"
#include "platform/os/file.h"

using brimtala::audio::Decoder;
using Clock = std::chrono::steady_clock;

namespace {

std::string long_mp3;
constexpr double kAudioSeconds = 180;
size_t file_samples = 0;  // as ffmpeg decodes them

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

std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

// Runs `cmd` and gives everything it wrote, or nothing when it failed.
std::optional<std::string> output_of(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// Times each run by hand, so that every row is wall time.
class WallTimer {
 public:
  void start() { t0_ = Clock::now(); }
  void stop(benchmark::State& state) {
    add(state, std::chrono::duration<double>(Clock::now() - t0_).count());
  }
  void add(benchmark::State& state, double seconds) {
    state.SetIterationTime(seconds);
    total_ += seconds;
  }
  void report(benchmark::State& state) const {
    if (total_ > 0)
      state.counters["audio_x"] = kAudioSeconds * static_cast<double>(state.iterations()) / total_;
  }

 private:
  Clock::time_point t0_;
  double total_ = 0;
};

bool check_count(benchmark::State& state, size_t got) {
  if (got == file_samples) return true;
  const std::string e =
      "decoded " + std::to_string(got) + " samples; the file holds " + std::to_string(file_samples);
  state.SkipWithError(e.c_str());
  return false;
}

void BM_DecoderRead(benchmark::State& state) {
  std::vector<int16_t> buf(static_cast<size_t>(state.range(0)));
  WallTimer timer;
  for (auto _ : state) {
    timer.start();
    auto d = open_long(state);
    if (!d) return;
    size_t total = 0;
    while (size_t n = d->read(buf)) total += n;
    timer.stop(state);
    if (!check_count(state, total)) return;
  }
  timer.report(state);
}

void BM_DecoderNextSample(benchmark::State& state) {
  WallTimer timer;
  for (auto _ : state) {
    timer.start();
    auto d = open_long(state);
    if (!d) return;
    size_t total = 0;
    int64_t sum = 0;
    while (auto s = d->next_sample()) {
      sum += *s;
      ++total;
    }
    benchmark::DoNotOptimize(sum);
    timer.stop(state);
    if (!check_count(state, total)) return;
  }
  timer.report(state);
}

// ffmpeg's own figure for its decoding and conversion ("bench: ... rtime="), or its whole
// process timed from here, its start and its reading of the file included.
void BM_Ffmpeg(benchmark::State& state, bool whole_process) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -nostats -benchmark -i " +
                          shell_quoted(long_mp3) + " -f s16le -y /dev/null 2>&1";
  WallTimer timer;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto out = output_of(cmd);
    auto t1 = Clock::now();
    const size_t at = out ? out->find("rtime=") : std::string::npos;
    if (at == std::string::npos) return state.SkipWithError("ffmpeg gave no rtime figure");
    timer.add(state, whole_process ? std::chrono::duration<double>(t1 - t0).count()
                                   : std::strtod(out->c_str() + at + 6, nullptr));
  }
  timer.report(state);
}

// What the engine thread waits for before a sound starts.
void BM_DecoderOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto d = open_long(state);
    benchmark::DoNotOptimize(d.get());
  }
}

void timed(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DecoderRead)->Arg(4096)->Apply(timed);
BENCHMARK(BM_DecoderNextSample)->Apply(timed);
BENCHMARK_CAPTURE(BM_Ffmpeg, own_time, false)->Apply(timed);
BENCHMARK_CAPTURE(BM_Ffmpeg, whole_process, true)->Apply(timed);
BENCHMARK(BM_DecoderOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
  // The file's sample count, as the reference decoder reads it.
  auto pcm =
      output_of("ffmpeg -nostdin -v error -i " + shell_quoted(long_mp3) + " -f s16le - | wc -c");
  if (!pcm || (file_samples = std::strtoull(pcm->c_str(), nullptr, 10) / 2) == 0) {
    std::fprintf(stderr, "ffmpeg could not decode %s\n", long_mp3.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
