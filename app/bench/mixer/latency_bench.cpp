// Microphone-to-virtual-device delay of the mix, quiet or with the machine busy. A private null
// sink stands in for the microphone ("Monitor of <sink>" is opened as the microphone); a stream
// of ours plays a short click into that sink every 1.25 s, longer than any delay the one-second
// queue allows, so that every arrival pairs with its own click. The click is timed where the
// microphone hears it (that monitor, recorded beside the mixer) and where it arrives on the
// monitor of the virtual cable "CABLE Input": the figure is what the mix adds plus the cable
// sink's own latency (the time from our write into that sink to its monitor), which a voice chat
// reading the cable pays too. Measured at the start and again after the given minutes, with the
// queue depth, the refills (a starved queue) and the drops (a stall's excess) along the way.
// A run pairs at least 90 % of the clicks it played or fails.
//
//   scripts/test-desktop build/app/bench/mixer/mixer_latency_bench [MINUTES=10] [busy[=N]]
// busy: N processes spinning for the whole run (default twice the cores).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busy.h"
#include "click_delay_run.h"
#include "mixer/callbacks.h"
#include "running_mix.h"
#include "support/audio_probe.h"

using namespace brimtala;
using namespace std::chrono;
using probe::Clock;

namespace {

void report_depth(const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-24s min %5.1f  median %5.1f  p95 %5.1f  max %5.1f ms\n", name, v.front(),
              v[v.size() / 2], v[v.size() * 95 / 100], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const auto [minutes, busy] = bench::parse_run(argc, argv);
  auto started = bench::start_click_rig();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  bench::ClickRig& rig = *started.value();
  mixer::MixerShared& shared = rig.mix.shared();
  const std::vector<pid_t> spinners = bench::spin(busy);

  // Queue depth ahead of the read position, in ms of microphone audio, sampled every 5 ms.
  std::mutex depth_mu;
  std::vector<std::pair<double, double>> depth;  // (minute, ms)
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const auto start = Clock::now();
    while (!done) {
      double ahead;
      {
        std::lock_guard lock(shared.mutex);
        ahead = mixer::mic_depth(shared) * 1000.0 / shared.mic_rate;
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
  auto counts = [&] {
    const mixer::MicDelay d = rig.mix.mic_delay();
    return std::pair(d.refills, d.drops);
  };

  const std::string server = probe::run("pactl info | sed -n 's/^Server Name: //p'");
  std::printf("%s; %s; %s\n", server.c_str(), bench::load_description(busy).c_str(),
              bench::click_run_settings().c_str());
  std::this_thread::sleep_for(2s);  // past the start-up of both streams
  bool ok = bench::report_clicks("delay at start",
                                 bench::measure_clicks(rig.mic_monitor, rig.cable_monitor, 60));
  report_depth("queue depth at start", depth_between(0, 1.0));
  const auto [refills0, drops0] = counts();
  std::printf("refills %zu, drops %zu so far (the start included)\n", refills0, drops0);

  const auto soak_until = Clock::now() + duration<double>(minutes * 60.0 - 130.0);
  while (Clock::now() < soak_until) {
    std::this_thread::sleep_for(30s);
    const double now_min = last_minute();
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf", &load) != 1) load = 0;
      std::fclose(f);
    }
    const auto [refills, drops] = counts();
    std::printf("  minute %5.1f (load %4.1f, refills %zu, drops %zu): ", now_min, load, refills,
                drops);
    report_depth("queue depth last 30 s", depth_between(now_min - 0.5, now_min + 1));
    std::fflush(stdout);
  }
  char label[64];
  std::snprintf(label, sizeof label, "delay after %.1f min", last_minute() + 1.0);
  ok = bench::report_clicks(label, bench::measure_clicks(rig.mic_monitor, rig.cable_monitor, 60)) &&
       ok;
  const double last = last_minute();
  report_depth("queue depth at end", depth_between(last - 1.0, last + 1));
  const auto [refills1, drops1] = counts();
  std::printf("refills %zu, drops %zu in all\n", refills1, drops1);

  bench::stop_spinning(spinners);
  done = true;
  sampler.join();
  return ok ? 0 : 1;
}
