// Peak resident memory of building a mixed clip (what PlayMixed does before it installs one),
// from a 10-minute 44.1 kHz stereo file by default. One build per process, so that the peak is
// this build's own.
//   build/app/bench/mixer/mixer_clip_memory_bench [FILE]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mixer/clip.h"
#include "platform/audio/decoder.h"
#include "platform/os/file.h"

using namespace brimtala;

namespace {

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/tmp/brimtala-mixer-bench-fixtures/stereo_44k_10min.wav";
  if (argc <= 1) {
    const std::string cmd = "mkdir -p /tmp/brimtala-mixer-bench-fixtures && [ -s " + path +
                            " ] || sox -n -r 44100 -c 2 -b 16 " + path +
                            " synth 600 sine 300 sine 500 vol 0.4";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  auto file = os::File::open_read(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return 1;
  }
  auto decoder = audio::Decoder::from_file(std::move(file).value());
  if (!decoder) {
    std::fprintf(stderr, "%s\n", decoder.error().c_str());
    return 1;
  }
  const double before = peak_mb();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> clip = mixer::clip_from(*decoder.value(), path);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double clip_mb = static_cast<double>(clip.size() * sizeof(float)) / (1024.0 * 1024.0);
  std::printf("clip %.1f s at 48 kHz (%.1f MiB); peak resident %.1f MiB (%.1f MiB before the "
              "build, %.1f MiB over the clip itself); built in %.2f s\n",
              static_cast<double>(clip.size()) / 2 / 48000, clip_mb, peak_mb(), before,
              peak_mb() - before - clip_mb, s);
  return 0;
}
