// How soon the engine plays again after its device or its sound server comes back: the time from
// the return (the device listed again, or the server's devices listed) to the first Play that
// answers success, and to its first sound on the device's monitor. Each round unplugs the
// desktop's "Headphones" (or stops the whole server) under a playing sound first. Run on the test
// desktop, on either server:
//   scripts/test-desktop build/app/bench/engine/engine_recovery_bench [rounds=7]
//   BRIMTALA_SOUND_SERVER=pipewire scripts/test-desktop
//   build/app/bench/engine/engine_recovery_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_state.h"
#include "monitor_recorder.h"
#include "platform/sync/oneshot.h"
#include "support/sound_server.h"

namespace {

using namespace std::chrono;
using namespace brimtala;

constexpr const char* kDevice = "Headphones";
constexpr auto kGiveUp = 10s;

std::string tone() {
  const char* dir = std::getenv("BRIMTALA_ENGINE_FIXTURES");
  return std::string(dir ? dir : "build/engine-fixtures") + "/level_1k.wav";
}

Result<std::string> play(EngineState& state) {
  auto [reply, rx] = sync::oneshot<Result<std::string>>();
  handle_request(state, engine::Play{tone(), std::string(kDevice), 1.0f, std::move(reply)});
  auto r = std::move(rx).recv();
  if (!r) return Err{r.error()};
  return std::move(r).value();
}

struct Round {
  double answer_ms = -1;  // to the first Play that answers success
  double heard_ms = -1;   // to its first sound on the monitor
};

// Plays until a Play succeeds, from `back` on, then waits for it on the monitor.
Round replay(EngineState& state, steady_clock::time_point back) {
  Round r;
  while (steady_clock::now() - back < kGiveUp) {
    if (play(state)) {
      r.answer_ms = duration<double, std::milli>(steady_clock::now() - back).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (r.answer_ms < 0) return r;
  test::MonitorRecorder mon(kDevice);
  if (!mon.ok()) return r;
  // The monitor starts after the answer; what it hears first is the sound already playing.
  if (mon.wait_for_sound(0, 0.02, 5000ms)) {
    r.heard_ms = duration<double, std::milli>(steady_clock::now() - back).count();
  }
  return r;
}

void report(const char* what, std::vector<Round>& rounds) {
  auto line = [&](const char* label, auto field) {
    std::vector<double> v;
    size_t never = 0;
    for (const Round& r : rounds) {
      if (r.*field < 0) {
        ++never;
      } else {
        v.push_back(r.*field);
      }
    }
    std::sort(v.begin(), v.end());
    if (never)
      std::printf("%-40s %-28s never, in %zu of %zu rounds\n", what, label, never, rounds.size());
    if (v.empty()) return;
    std::printf("%-40s %-28s median %8.1f ms  min %8.1f  max %8.1f  (n=%zu)\n", what, label,
                v[v.size() / 2], v.front(), v.back(), v.size());
  };
  line("first successful Play", &Round::answer_ms);
  line("first sound on the monitor", &Round::heard_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const char* server = std::getenv("BRIMTALA_SOUND_SERVER");
  std::printf("sound server: %s, %d rounds\n", server ? server : "pulseaudio", rounds);
  std::vector<Round> device, restart;
  EngineState state;
  for (int i = 0; i < rounds; ++i) {
    if (!play(state)) return std::fprintf(stderr, "the first Play failed\n"), 1;
    auto u = probe::UnpluggedSink::unplug("headphones");
    if (!u) return std::fprintf(stderr, "%s\n", u.error().c_str()), 1;
    (void)play(state);  // the not-found answer
    if (auto st = u.value().plug_back(); !st)
      return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
    device.push_back(replay(state, steady_clock::now()));
  }
  for (int i = 0; i < rounds; ++i) {
    if (!play(state)) return std::fprintf(stderr, "the first Play failed\n"), 1;
    if (auto st = probe::stop_sound_server(); !st)
      return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
    (void)play(state);  // the backend error answer
    if (auto st = probe::start_sound_server(); !st)
      return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
    restart.push_back(replay(state, steady_clock::now()));
  }
  report("Headphones unplugged, plugged back:", device);
  report("sound server stopped, started again:", restart);
  return 0;
}
