// Wall time of opening a sound file and decoding all of it through Decoder::read, in-process, for
// the build it is compiled in (FFmpeg on Linux, Media Foundation on Windows): a plain program, as
// Google Benchmark is not built for Windows here. compare_wine.sh runs it on both beside ffmpeg.
//   decode_time FILE [RUNS]   prints each run, then "median <s> s, <n> samples, <ch> ch, <rate> Hz"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/audio/decoder.h"
#include "platform/os/file.h"

using brimtala::audio::Decoder;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_time FILE [RUNS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> seconds;
  std::vector<int16_t> buf(4096);
  size_t samples = 0;
  unsigned channels = 0, rate = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto file = brimtala::os::File::open_read(path);
    if (!file.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error().c_str());
      return 1;
    }
    auto d = Decoder::from_file(std::move(file.value()));
    if (!d.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), d.error().c_str());
      return 1;
    }
    size_t total = 0;
    while (size_t n = d.value()->read(buf)) total += n;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Every run must decode the same sequence, or the figures compare different work.
    if (i > 0 && total != samples) {
      std::fprintf(stderr, "run %d decoded %zu samples, run 1 %zu\n", i + 1, total, samples);
      return 1;
    }
    samples = total;
    channels = d.value()->channels();
    rate = d.value()->sample_rate();
    seconds.push_back(s);
    std::printf("run %d: %.3f s\n", i + 1, s);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("median %.3f s, %zu samples, %u ch, %u Hz\n", median, samples, channels, rate);
  return 0;
}
