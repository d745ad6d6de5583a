// How soon a Play is heard: the time from sending the request to the first non-silent sample on
// the device's monitor (100 ms after another sound, and after a second of silence), beside paplay
// of the same file read back the same way, and how long "sound-finished" trails the sound's last
// sample. Run on the test desktop:
//   scripts/test-desktop build-x/app/bench/engine/engine_latency_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "monitor_recorder.h"
#include "platform/audio/device.h"
#include "platform/sync/oneshot.h"

extern char** environ;

namespace {

using namespace std::chrono;
using namespace brimtala;
using test::MonitorRecorder;

constexpr const char* kDevice = "Speakers";
constexpr const char* kSinkName = "speakers";
constexpr float kThreshold = 0.003f;  // the tone's first samples are far above it
constexpr auto kDeadline = 5000ms;

// A 1 kHz tone at amplitude 0.2 that starts at once.
std::string make_tone(const char* seconds) {
  std::string p =
      "/tmp/brimtala-engine-bench-" + std::to_string(::getpid()) + "-" + seconds + ".wav";
  std::string cmd = "sox -n -r 48000 -c 2 -b 16 " + p + " synth " + seconds + " sine 1000 vol 0.2";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return p;
}
const std::string& tone_file() {
  static const std::string path = make_tone("0.3");
  return path;
}
// Not a multiple of the 150 ms wait, so that the end of the sound falls anywhere between sweeps.
const std::string& odd_tone_file() {
  static const std::string path = make_tone("0.37");
  return path;
}

class LastEvent : public framework::EventEmitter {
 public:
  Status emit(const std::string&, const nlohmann::json&) const override {
    std::lock_guard lock(mu_);
    at_ = steady_clock::now();
    cv_.notify_all();
    return ok();
  }
  std::optional<steady_clock::time_point> wait(milliseconds deadline) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return at_.has_value(); });
    auto r = at_;
    at_.reset();
    return r;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<steady_clock::time_point> at_;
};

class Engine {
 public:
  Engine() : events_(std::make_shared<LastEvent>()) {
    auto [tx, rx] = sync::channel<EngineCommand>();
    tx_.emplace(std::move(tx));
    thread_ = std::thread(engine_thread, events_, std::move(rx));
  }
  ~Engine() {
    tx_.reset();
    thread_.join();
  }
  sync::ReplyReceiver<Result<std::string>> play(const std::string& path) {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    (void)tx_->send(engine::Play{path, std::string(kDevice), 1.0f, std::move(reply)});
    return std::move(rx);
  }
  void stop_all() { (void)tx_->send(engine::StopAll{}); }
  void set_master(float v) { (void)tx_->send(engine::SetMaster{v}); }
  const LastEvent& events() const { return *events_; }

 private:
  std::shared_ptr<LastEvent> events_;
  std::optional<sync::Sender<EngineCommand>> tx_;
  std::thread thread_;
};

bool wait_quiet(const MonitorRecorder& mon, milliseconds quiet = 100ms) {
  return mon.wait_for_silence(mon.frames(), kThreshold, quiet, kDeadline).has_value();
}

// `quiet`: how long the device has been silent before each Play. After a second of it the output
// stream has stopped asking for data, and the Play has to start it again.
void play_to_first_sample(benchmark::State& state, milliseconds quiet) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  Engine engine;
  // The stream is opened by the first Play and cached; open it outside the measurement.
  auto warm = std::move(engine.play(tone_file())).recv();
  engine.stop_all();
  for (auto _ : state) {
    if (!wait_quiet(mon, quiet)) return state.SkipWithError("the device does not fall silent");
    size_t from = mon.frames();
    auto t0 = steady_clock::now();
    auto answer = engine.play(tone_file());
    auto onset = mon.wait_for_sample(from, kThreshold, kDeadline);
    auto r = std::move(answer).recv();
    if (!r.ok() || !r.value().ok()) return state.SkipWithError("Play failed");
    auto t1 = onset ? mon.time_of(*onset) : std::nullopt;
    if (!t1) return state.SkipWithError("nothing was heard");
    state.SetIterationTime(duration<double>(*t1 - t0).count());
    engine.stop_all();
  }
  state.counters["buffer_ms"] = audio::StreamRequest{}.buffer_ms;
}

void BM_PlayToFirstSample(benchmark::State& state) { play_to_first_sample(state, 100ms); }
void BM_PlayToFirstSampleAfterIdle(benchmark::State& state) { play_to_first_sample(state, 1000ms); }

void BM_PaplayToFirstSample(benchmark::State& state) {
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) return state.SkipWithError(mon.error().c_str());
  const std::string& file = tone_file();
  for (auto _ : state) {
    if (!wait_quiet(mon)) return state.SkipWithError("the device does not fall silent");
    size_t from = mon.frames();
    const char* argv[] = {"paplay", "-d", kSinkName, file.c_str(), nullptr};
    pid_t pid = 0;
    auto t0 = steady_clock::now();
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return state.SkipWithError("cannot start paplay");
    auto onset = mon.wait_for_sample(from, kThreshold, kDeadline);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    auto t1 = onset ? mon.time_of(*onset) : std::nullopt;
    if (!t1) return state.SkipWithError("nothing was heard");
    state.SetIterationTime(duration<double>(*t1 - t0).count());
  }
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

BENCHMARK(BM_PlayToFirstSample)->Apply([](auto* b) { one_shot(b, 50); });
BENCHMARK(BM_PlayToFirstSampleAfterIdle)->Apply([](auto* b) { one_shot(b, 30); });
BENCHMARK(BM_PaplayToFirstSample)->Apply([](auto* b) { one_shot(b, 50); });
BENCHMARK(BM_LastSampleToSoundFinished)->Apply([](auto* b) { one_shot(b, 30); });

}  // namespace

BENCHMARK_MAIN();
