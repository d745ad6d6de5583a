// Breaks in a long sound on the headphones: an 8 s 1 kHz tone played by the engine, and the same
// file by paplay started anew, one after the other, each read back from the monitor of
// "Headphones" (44.1 kHz, so both go through a rate conversion) and every break counted
// (probe::tone_breaks; breaks closer than 50 ms are one). Meant to run beside a load, e.g. 16
// spinning processes started by hand. Run on the test desktop, on either server:
//   scripts/test-desktop build/app/bench/engine/engine_gaps_bench [ROUNDS=3]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "monitor_recorder.h"
#include "play_timing.h"
#include "support/tone_breaks.h"

extern char** environ;

namespace {

using namespace std::chrono;
using namespace brimtala;

constexpr const char* kHeadphones = "Headphones";
constexpr unsigned kRate = 44100;
constexpr double kLevel = 0.2;

std::string make_tone() {
  std::string p = "/tmp/brimtala-gaps-bench-" + std::to_string(::getpid()) + ".wav";
  std::string cmd = "sox -n -r 48000 -c 2 -b 16 -e signed-integer " + p +
                    " synth 8 sine 1000 vol " + std::to_string(kLevel);
  if (std::system(cmd.c_str()) != 0) std::abort();
  return p;
}

// The breaks in the next sound on the monitor, from its first frame until it falls silent;
// -1 when it was not heard.
long breaks_in_next(const test::MonitorRecorder& mon, size_t from) {
  auto onset = mon.wait_for_sound(from, 0.02, 5s);
  if (!onset) return -1;
  auto end = mon.wait_for_silence(*onset, 0.02, 200ms, 20s);
  if (!end) return -1;
  const auto x = mon.samples(*onset, *end);
  auto b = probe::tone_breaks(x, kRate, 1000.0, static_cast<float>(kLevel), kRate / 20);
  return static_cast<long>(b.holes + b.jumps);
}

long ours(const test::MonitorRecorder& mon, bench::Engine& engine, const std::string& file) {
  const size_t from = mon.frames();
  auto r = std::move(engine.play(file, kHeadphones)).recv();
  if (!r.ok() || !r.value().ok()) return -1;
  return breaks_in_next(mon, from);
}

long paplay(const test::MonitorRecorder& mon, const std::string& file) {
  const size_t from = mon.frames();
  const char* argv[] = {"paplay", "-d", "headphones", file.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  const long n = breaks_in_next(mon, from);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string file = make_tone();
  test::MonitorRecorder mon(kHeadphones, kRate);
  if (!mon.ok()) {
    std::fprintf(stderr, "%s\n", mon.error().c_str());
    return 1;
  }
  bench::Engine engine;
  long total_ours = 0, total_paplay = 0;
  for (int i = 0; i < rounds; ++i) {
    const long a = ours(mon, engine, file);
    const long b = paplay(mon, file);
    std::printf("round %d: breaks ours %ld, paplay %ld\n", i + 1, a, b);
    if (a < 0 || b < 0) return 1;
    total_ours += a;
    total_paplay += b;
  }
  std::printf("total: ours %ld, paplay %ld\n", total_ours, total_paplay);
  std::remove(file.c_str());
  return 0;
}
