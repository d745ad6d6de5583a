// Microphone-to-virtual-device latency of the mix in steady state. A private null sink stands in
// for the microphone ("Monitor of <sink>" is opened as the microphone); a stream of ours plays a
// short click into that sink every 1.25 s, longer than the largest delay the one-second queue
// allows, so that every arrival pairs with its own click. The click is timed where the microphone hears it (the
// same monitor, recorded beside the mixer) and where it arrives on the virtual cable's monitor;
// the difference is what the mix adds. Measured at the start and again after the given minutes,
// with the depth of the microphone queue sampled all along.
//   scripts/test-desktop build/app/bench/mixer/mixer_latency_bench [minutes=10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mixer/mixer_shared.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"
#include "support/audio_probe.h"

using namespace brimtala;
using namespace std::chrono;
using probe::Clock;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kClickEvery = kRate * 5 / 4;
constexpr size_t kClickFrames = 48;  // 1 ms
constexpr float kClickLevel = 0.8f;
constexpr float kThreshold = 0.3f;

// Times on a recorder's own clock: frame f was captured at t0 + f / rate. t0 is the earliest of
// (arrival − frame / rate) over the buffers near f: a buffer arrives after its last frame, so the
// smallest offset is the best bound, and both recorders get the same kind of bound.
double frame_time_ms(const probe::Recorder& r, size_t f, Clock::time_point epoch) {
  double best = 1e300;
  const size_t lo = f > kRate ? f - kRate : 0;
  for (size_t g = lo; g < f + kRate / 2; g += 16) {
    auto at = r.arrival_of(g);
    if (!at) break;
    const double ms = duration<double, std::milli>(*at - epoch).count() - 1000.0 * g / kRate;
    best = std::min(best, ms);
  }
  return best + 1000.0 * f / kRate;
}

std::vector<size_t> clicks(const probe::Recorder& r, size_t from, size_t to) {
  std::vector<size_t> at;
  const std::vector<float> x = r.channel(0, from, to);
  for (size_t k = 1; k < x.size(); ++k) {
    if (x[k] > kThreshold && x[k - 1] <= kThreshold) at.push_back(from + k);
  }
  return at;
}

struct Phase {
  std::vector<double> latency_ms;
};

// Records both monitors for `seconds` and pairs each microphone click with its arrival.
Phase measure(const audio::Device& mic_monitor, const audio::Device& cable_monitor,
              double seconds) {
  auto mic = probe::Recorder::start(mic_monitor, 2, kRate, seconds + 5);
  auto cable = probe::Recorder::start(cable_monitor, 2, kRate, seconds + 5);
  if (!mic || !cable) {
    std::fprintf(stderr, "recorder: %s\n", (!mic ? mic.error() : cable.error()).c_str());
    std::exit(1);
  }
  const auto epoch = Clock::now();
  std::this_thread::sleep_for(duration<double>(seconds + 0.5));
  const size_t mic_end = mic.value()->frames(), cable_end = cable.value()->frames();
  const auto m = clicks(*mic.value(), kRate / 2, mic_end - kRate / 2);
  const auto c = clicks(*cable.value(), 0, cable_end);
  Phase p;
  size_t j = 0;
  for (size_t f : m) {
    const double t = frame_time_ms(*mic.value(), f, epoch);
    // The first cable click after the microphone's one, within the click period.
    while (j < c.size() && frame_time_ms(*cable.value(), c[j], epoch) < t - 1.0) ++j;
    if (j == c.size()) break;
    const double d = frame_time_ms(*cable.value(), c[j], epoch) - t;
    if (d < 1000.0 * kClickEvery / kRate) p.latency_ms.push_back(d);
  }
  return p;
}

void report(const char* name, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-28s no clicks paired\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-28s n=%3zu  min %6.1f  median %6.1f  mean %6.1f  p95 %6.1f  max %6.1f ms\n", name,
              v.size(), v.front(), v[v.size() / 2], sum / v.size(), v[v.size() * 95 / 100],
              v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  auto sink = probe::ScratchSink::load({.description = "Click Mic"});
  if (!sink) {
    std::fprintf(stderr, "sink: %s\n", sink.error().c_str());
    return 1;
  }
  const audio::Device mic_monitor = sink.value()->monitor();
  auto cable_monitor = probe::find_input("Monitor of CABLE Input");
  if (!cable_monitor) return 1;

  // The clicks, on a stream of our own into the microphone's sink.
  auto clicker = audio::build_output_stream(
      sink.value()->device(), audio::StreamRequest{2, kRate, 20},
      std::function<void(std::span<float>)>([n = size_t{0}](std::span<float> out) mutable {
        for (size_t i = 0; i + 1 < out.size(); i += 2, ++n) {
          const float v = (n % kClickEvery) < kClickFrames ? kClickLevel : 0.0f;
          out[i] = out[i + 1] = v;
        }
      }),
      nullptr);
  if (!clicker || !clicker.value().play()) {
    std::fprintf(stderr, "clicker failed\n");
    return 1;
  }

  auto shared = std::make_shared<mixer::MixerShared>();
  auto [tx, rx] = sync::channel<MixerCommand>();
  std::thread mixer_thread(mixer::run_mixer, std::move(rx), shared);
  {
    auto [reply, answer] = sync::oneshot<Status>();
    (void)tx.send(mixer::Configure{sink.value()->monitor_description(), "CABLE Input",
                                   std::move(reply)});
    Status st = std::move(answer).recv().value();
    if (!st) {
      std::fprintf(stderr, "configure: %s\n", st.error().c_str());
      return 1;
    }
  }

  // Queue depth ahead of the read position, in ms of microphone audio, sampled every 5 ms.
  std::mutex depth_mu;
  std::vector<std::pair<double, double>> depth;  // (minute, ms)
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const auto start = Clock::now();
    while (!done) {
      double ahead;
      {
        std::lock_guard lock(shared->mutex);
        ahead = (static_cast<double>(shared->mic_fifo.size() / 2) - shared->mic_pos) * 1000.0 /
                shared->mic_rate;
      }
      std::lock_guard lock(depth_mu);
      depth.emplace_back(duration<double>(Clock::now() - start).count() / 60.0, ahead);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto last_minute = [&] {
    std::lock_guard lock(depth_mu);
    return depth.empty() ? 0.0 : depth.back().first;
  };
  auto depth_between = [&](double from_min, double to_min) {
    std::vector<double> v;
    std::lock_guard lock(depth_mu);
    for (auto [t, ms] : depth) {
      if (t >= from_min && t < to_min) v.push_back(ms);
    }
    return v;
  };

  std::printf("output buffer %u ms, capture buffer %u ms; click every %zu ms\n",
              mixer::kOutputBufferMs, mixer::kInputBufferMs, kClickEvery * 1000 / kRate);
  std::this_thread::sleep_for(2s);  // past the start-up of both streams
  Phase start = measure(mic_monitor, *cable_monitor, 25);
  report("latency at start", start.latency_ms);
  report("queue depth at start", depth_between(0, 0.4));

  const auto soak_until = Clock::now() + duration<double>(minutes * 60.0 - 55.0);
  while (Clock::now() < soak_until) {
    std::this_thread::sleep_for(30s);
    const double now_min = last_minute();
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf", &load) != 1) load = 0;
      std::fclose(f);
    }
    std::printf("  minute %5.1f (load %4.1f): ", now_min, load);
    report("queue depth last 30 s", depth_between(now_min - 0.5, now_min + 1));
    std::fflush(stdout);
  }
  Phase end = measure(mic_monitor, *cable_monitor, 25);
  char label[64];
  std::snprintf(label, sizeof label, "latency after %.1f min", minutes);
  report(label, end.latency_ms);
  const double last = last_minute();
  report("queue depth at end", depth_between(last - 0.4, last + 1));

  done = true;
  sampler.join();
  { auto gone = std::move(tx); }
  mixer_thread.join();
  clicker.value().close();
  return 0;
}
