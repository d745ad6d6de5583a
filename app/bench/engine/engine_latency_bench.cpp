// How soon a Play is heard: the time from sending the request to the first non-silent sample on
// the device's monitor, beside PulseAudio's own player of the same sound read back the same way,
// and how long "sound-finished" trails the sound's last sample. Both are timed cold (no stream to
// the device yet: for paplay a new process, for us a new engine whose first Play opens it) and
// warm (the stream already open: our cached one, and one pacat kept running between sounds); ours
// also after a second of silence, when the cached stream has stopped and has to start again. The
// player asks for the same buffer as our streams (--latency-msec). Run on the test desktop:
//   scripts/test-desktop build/app/bench/engine/engine_latency_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "monitor_recorder.h"
#include "platform/audio/device.h"
#include "play_timing.h"

extern char** environ;

namespace {

using namespace std::chrono;
using namespace brimtala;
using test::MonitorRecorder;

using bench::Engine;
using bench::kDeadline;
using bench::kDevice;
using bench::kThreshold;
using bench::wait_quiet;

constexpr const char* kSinkName = "speakers";

// A 1 kHz tone at amplitude 0.2 that starts at once; `type` wav, or raw for a player's stdin.
std::string make_tone(const char* seconds, const char* type = "wav") {
  std::string p =
      "/tmp/brimtala-engine-bench-" + std::to_string(::getpid()) + "-" + seconds + "." + type;
  std::string cmd = "sox -n -r 48000 -c 2 -b 16 -e signed-integer -t " + std::string(type) + " " +
                    p + " synth " + seconds + " sine 1000 vol 0.2";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return p;
}
const std::string& tone_file() {
  static const std::string path = make_tone("0.3");
  return path;
}
const std::string& raw_tone() {
  static const std::string pcm = [] {
    std::ifstream f(make_tone("0.3", "raw"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  return pcm;
}
const std::string kLatencyArg =
    "--latency-msec=" + std::to_string(audio::StreamRequest{}.buffer_ms);
// Not a multiple of the 150 ms wait, so that the end of the sound falls anywhere between sweeps.
const std::string& odd_tone_file() {
  static const std::string path = make_tone("0.37");
  return path;
}

// One Play from the request to its first sample on the monitor, after `quiet` of silence; false
// (and the state told why) when it failed.
bool time_play(benchmark::State& state, const MonitorRecorder& mon, Engine& engine,
               milliseconds quiet = 100ms) {
  const auto ms = bench::time_play(mon, engine, tone_file(), quiet);
  if (!ms) {
    state.SkipWithError(ms.error().c_str());
    return false;
  }
  state.SetIterationTime(ms.value() / 1000);
  return true;
}

// `quiet`: how long the device has been silent before each Play. After a second of it the cached
// stream has stopped asking for data, and the Play has to start it again.
void play_warm(benchmark::State& state, milliseconds quiet) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  Engine engine;
  // The stream is opened by the first Play and cached; open it outside the measurement.
  auto warm = std::move(engine.play(tone_file())).recv();
  engine.stop_all();
  for (auto _ : state) {
    if (!time_play(state, mon, engine, quiet)) return;
  }
  state.counters["buffer_ms"] = audio::StreamRequest{}.buffer_ms;
}

void BM_PlayWarm(benchmark::State& state) { play_warm(state, 100ms); }
void BM_PlayAfterIdle(benchmark::State& state) { play_warm(state, 1000ms); }

// A running engine thread that has no stream yet: the Play opens it.
void BM_PlayCold(benchmark::State& state) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  for (auto _ : state) {
    Engine engine;
    if (!time_play(state, mon, engine)) return;
  }
}

// A new paplay process for each sound: its start, connection and stream are in the figure.
void BM_PaplayCold(benchmark::State& state) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  const std::string& file = tone_file();
  for (auto _ : state) {
    const char* argv[] = {"paplay", "-d", kSinkName, kLatencyArg.c_str(), file.c_str(), nullptr};
    pid_t pid = 0;
    const auto ms = bench::first_sample_ms(mon, [&]() -> Status {
      if (posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return Err{"cannot start paplay"};
      return ok();
    });
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!ms) return state.SkipWithError(ms.error().c_str());
    state.SetIterationTime(ms.value() / 1000);
  }
}

// One pacat whose stream stays open between sounds; each sound is written to its standard input.
void BM_PacatWarm(benchmark::State& state) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  const std::string& pcm = raw_tone();
  int in[2];
  if (pipe(in) != 0) return state.SkipWithError("no pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  const char* argv[] = {"pacat",        "--playback",   "--raw",
                        "-d",           kSinkName,      "--format=s16le",
                        "--rate=48000", "--channels=2", kLatencyArg.c_str(),
                        nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "pacat", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (spawned != 0) {
    ::close(in[1]);
    return state.SkipWithError("cannot start pacat");
  }
  // Its stream opened, outside the measurement: the first sound is heard.
  const bool ready = ::write(in[1], pcm.data(), pcm.size()) == ssize_t(pcm.size()) &&
                     mon.wait_for_sample(0, kThreshold, kDeadline).has_value();
  std::string failed = ready ? "" : "pacat did not play the sound";
  for (auto _ : state) {
    if (!failed.empty()) break;
    // A pipe holds more than the 0.3 s of sound: the write does not wait for the player.
    const auto ms = bench::first_sample_ms(mon, [&]() -> Status {
      if (::write(in[1], pcm.data(), pcm.size()) != ssize_t(pcm.size()))
        return Err{"cannot write to pacat"};
      return ok();
    });
    if (!ms) {
      failed = "pacat: " + ms.error();
      break;
    }
    state.SetIterationTime(ms.value() / 1000);
  }
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!failed.empty()) state.SkipWithError(failed.c_str());
}

// From the last sample of a sound that plays out to its "sound-finished".
void BM_LastSampleToSoundFinished(benchmark::State& state) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  Engine engine;
  // Each repetition runs this function afresh: one generator for all of them.
  static std::mt19937 rng(7);
  for (auto _ : state) {
    if (!wait_quiet(mon)) return state.SkipWithError("the device does not fall silent");
    size_t from = mon.frames();
    auto r = std::move(engine.play(odd_tone_file())).recv();
    if (!r.ok() || !r.value().ok()) return state.SkipWithError("Play failed");
    // Any request restarts the 150 ms wait: one at a random moment puts the end of the sound
    // anywhere between two sweeps.
    std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<int>(0, 150000)(rng)));
    engine.set_master(0.8f);
    auto event = engine.events().wait(kDeadline);
    if (!event) return state.SkipWithError("no sound-finished");
    auto onset = mon.wait_for_sample(from, kThreshold, kDeadline);
    auto quiet = onset ? mon.wait_for_silence(*onset, kThreshold, 100ms, kDeadline) : std::nullopt;
    auto t_end = quiet ? mon.time_of(*quiet) : std::nullopt;
    if (!t_end) return state.SkipWithError("the sound was not heard to its end");
    state.SetIterationTime(duration<double>(*event - *t_end).count());
  }
}

double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One timed run per repetition, reported as min / mean / max.
void one_shot(benchmark::internal::Benchmark* b, int repetitions) {
  b->UseManualTime()
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlayCold)->Apply([](auto* b) { one_shot(b, 50); });
BENCHMARK(BM_PaplayCold)->Apply([](auto* b) { one_shot(b, 50); });
BENCHMARK(BM_PlayWarm)->Apply([](auto* b) { one_shot(b, 50); });
BENCHMARK(BM_PlayAfterIdle)->Apply([](auto* b) { one_shot(b, 30); });
BENCHMARK(BM_PacatWarm)->Apply([](auto* b) { one_shot(b, 50); });
BENCHMARK(BM_LastSampleToSoundFinished)->Apply([](auto* b) { one_shot(b, 30); });

}  // namespace

BENCHMARK_MAIN();
