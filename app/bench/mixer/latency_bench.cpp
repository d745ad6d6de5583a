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
#include "mixer/callbacks.h"
#include "mixer/streams.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"
#include "support/audio_probe.h"
#include "support/click_delay.h"

using namespace brimtala;
using namespace std::chrono;
using probe::Clock;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kClickEvery = kRate * 5 / 4;

bool report(const char* name, const probe::ClickDelays& d) {
  std::vector<double> v = d.ms;
  const bool enough = v.size() * 10 >= d.expected * 9;
  if (v.empty()) {
    std::printf("%-24s no clicks paired of %zu played\n", name, d.expected);
    return false;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-24s %3zu of %3zu clicks paired%s  min %6.1f  median %6.1f  p95 %6.1f  max %6.1f ms\n",
              name, v.size(), d.expected, enough ? "" : " (BELOW 90 %)", v.front(), v[v.size() / 2],
              v[v.size() * 95 / 100], v.back());
  return enough;
}

void report_depth(const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-24s min %5.1f  median %5.1f  p95 %5.1f  max %5.1f ms\n", name, v.front(),
              v[v.size() / 2], v[v.size() * 95 / 100], v.back());
}

// Records both monitors for `seconds` and pairs each click the microphone heard.
probe::ClickDelays measure(const audio::Device& mic_monitor, const audio::Device& cable_monitor,
                           double seconds) {
  auto mic = probe::Recorder::start(mic_monitor, 2, kRate, seconds + 5);
  auto cable = probe::Recorder::start(cable_monitor, 2, kRate, seconds + 5);
  if (!mic || !cable) {
    std::fprintf(stderr, "recorder: %s\n", (!mic ? mic.error() : cable.error()).c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(500ms);
  const size_t from = mic.value()->frames();
  std::this_thread::sleep_for(duration<double>(seconds));
  const size_t to = mic.value()->frames();
  std::this_thread::sleep_for(1500ms);  // the last clicks reach the cable
  return probe::click_delays(*mic.value(), from, to, *cable.value(), kClickEvery, kRate / 2);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [minutes, busy] = bench::parse_run(argc, argv);
  auto sink = probe::ScratchSink::load({.description = "Click Mic"});
  if (!sink) {
    std::fprintf(stderr, "sink: %s\n", sink.error().c_str());
    return 1;
  }
  const audio::Device mic_monitor = sink.value()->monitor();
  auto cable_monitor = probe::find_input("Monitor of CABLE Input");
  if (!cable_monitor) return 1;
  auto clicker = probe::start_clicks(sink.value()->device(), kClickEvery);
  if (!clicker) {
    std::fprintf(stderr, "clicks: %s\n", clicker.error().c_str());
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
        std::lock_guard lock(shared->mutex);
        ahead = mixer::mic_depth(*shared) * 1000.0 / shared->mic_rate;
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
    std::lock_guard lock(shared->mutex);
    return std::pair(shared->mic_delay.refills, shared->mic_delay.drops);
  };

  const std::string server = probe::run("pactl info | sed -n 's/^Server Name: //p'");
  std::printf("%s; %s; output buffer %u ms (prebuffer %u ms), capture buffer %u ms; "
              "click every %zu ms; the figures include the cable sink's own latency\n",
              server.c_str(),
              busy ? (std::to_string(busy) + " spinning processes on " +
                      std::to_string(std::thread::hardware_concurrency()) + " cores")
                         .c_str()
                   : "no load of our own",
              mixer::kOutputBufferMs, mixer::kOutputPrebufMs, mixer::kInputBufferMs,
              kClickEvery * 1000 / kRate);
  std::this_thread::sleep_for(2s);  // past the start-up of both streams
  bool ok = report("delay at start", measure(mic_monitor, *cable_monitor, 60));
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
  ok = report(label, measure(mic_monitor, *cable_monitor, 60)) && ok;
  const double last = last_minute();
  report_depth("queue depth at end", depth_between(last - 1.0, last + 1));
  const auto [refills1, drops1] = counts();
  std::printf("refills %zu, drops %zu in all\n", refills1, drops1);

  bench::stop_spinning(spinners);
  done = true;
  sampler.join();
  { auto gone = std::move(tx); }
  mixer_thread.join();
  clicker.value().close();
  return ok ? 0 : 1;
}
