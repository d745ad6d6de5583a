// What the process holds (VmRSS) around a mixed clip on the mixer thread: before it, while it
// plays, two seconds after it was stopped, and after a second, shorter clip has played out.
// Both clips are MP3 (44.1 kHz stereo), made with sox on first use.
//   scripts/test-desktop build/app/bench/mixer/mixer_clip_resident_bench [LONG_MP3 [SHORT_MP3]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "mixer/mix_state.h"
#include "running_mix.h"

using namespace brimtala;
using namespace std::chrono;

namespace {

// The status file is read word by word; every line whose first word is not "VmRSS:" is skipped
// whole. The value is in kB and is returned in MiB. The result is -1 when the key never appears.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// `[ -s path ] ||` runs sox only when the file is missing or empty, so each fixture is made once
// and then reused. sox chooses MP3 from the extension.
bool make_mp3(const std::string& path, int seconds) {
  const std::string cmd = "mkdir -p /tmp/brimtala-mixer-bench-fixtures && [ -s " + path +
                          " ] || sox -n -r 44100 -c 2 -b 16 " + path + " synth " +
                          std::to_string(seconds) + " sine 300 sine 500 vol 0.4";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = "/tmp/brimtala-mixer-bench-fixtures/";
  const std::string long_mp3 = argc > 1 ? argv[1] : dir + "stereo_44k_10min.mp3";
  const std::string short_mp3 = argc > 2 ? argv[2] : dir + "stereo_44k_20s.mp3";
  // Only the paths that were not given on the command line are generated.
  if ((argc <= 1 && !make_mp3(long_mp3, 600)) || (argc <= 2 && !make_mp3(short_mp3, 20))) {
    return 1;
  }
  bench::RunningMix mix;
  mixer::MixerShared& shared = mix.shared();
  auto play = [&](const std::string& path) {
    return mix.ask([&](sync::ReplySender<Status> r) {
      return MixerCommand{mixer::PlayMixed{path, 1.0f, std::move(r)}};
    });
  };
  // This reports the capacity under the shared mutex rather than the size, so memory the clip
  // vector still holds after a stop shows up.
  auto clip_mb = [&] {
    std::lock_guard lock(shared.mutex);
    return static_cast<double>(shared.clip.capacity() * sizeof(float)) / (1024.0 * 1024.0);
  };
  auto line = [&](const char* when) {
    std::printf("%-34s resident %7.1f MiB  (clip %6.1f MiB)\n", when, resident_mb(), clip_mb());
  };

  Status configured = mix.configure(std::nullopt, "CABLE Input");
  if (!configured) {
    std::fprintf(stderr, "%s\n", configured.error().c_str());
    return 1;
  }
  line("before");
  if (Status s = play(long_mp3); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  line("playing the 10-minute clip");
  // The stop is sent without waiting for a reply, and the 2 s sleep that follows gives the mixer
  // time to act on it.
  mix.send(mixer::StopMixed{});
  std::this_thread::sleep_for(2s);
  line("2 s after it was stopped");

  if (Status s = play(short_mp3); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  line("playing the 20-second clip");
  // The 20 s of the clip plus 2 s, so that this line comes after it has played out.
  std::this_thread::sleep_for(22s);
  line("2 s after that one played out");
  return 0;
}
