// The Windows build's mix delay, by latency_bench's method: a private null sink "Click Mic"
// stands in for the microphone (its monitor is opened as the microphone), a stream of ours plays
// a 1 ms click into it every 1.25 s, and each click is timed where the microphone hears it and
// where it arrives on the monitor of "CABLE Input". Both recorders and the mixer run through the
// device layer over WASAPI, so under Wine the figure is what our mix adds through Wine's driver,
// plus the cable sink's own latency. Figures only, no bound; no soak and no load of its own.
//   wine mixer_latency_win.exe [SECONDS=60] [ROUNDS=3]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mixer/callbacks.h"
#include "mixer/streams.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"
#include "support/audio_probe.h"
#include "support/click_delay.h"

using namespace brimtala;
using namespace std::chrono;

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
  std::printf(
      "%-24s %3zu of %3zu clicks paired%s  min %6.1f  median %6.1f  p95 %6.1f  max %6.1f ms\n",
      name, v.size(), d.expected, enough ? "" : " (BELOW 90 %)", v.front(), v[v.size() / 2],
      v[v.size() * 95 / 100], v.back());
  std::fflush(stdout);
  return enough;
}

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
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // First, before anything lists the endpoints: Wine lists them once per process.
  auto sink = probe::ScratchSink::load({.description = "Click Mic"});
  if (!sink) {
    std::fprintf(stderr, "sink: %s\n", sink.error().c_str());
    return 1;
  }
  const audio::Device mic_monitor = sink.value()->monitor();
  auto cable_monitor = probe::find_input("Monitor of CABLE Input");
  if (!cable_monitor || !mic_monitor.info()) {
    std::fprintf(stderr, "no monitor of Click Mic or CABLE Input\n");
    return 1;
  }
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
    (void)tx.send(
        mixer::Configure{sink.value()->monitor_description(), "CABLE Input", std::move(reply)});
    Status st = std::move(answer).recv().value();
    if (!st) {
      std::fprintf(stderr, "configure: %s\n", st.error().c_str());
      return 1;
    }
  }
  std::printf(
      "Windows build under Wine; output buffer %u ms (prebuffer %u ms), capture buffer "
      "%u ms; click every %zu ms; the figures include the cable sink's own latency\n",
      mixer::kOutputBufferMs, mixer::kOutputPrebufMs, mixer::kInputBufferMs,
      kClickEvery * 1000 / kRate);
  std::this_thread::sleep_for(2s);  // past the start-up of both streams
  bool ok = true;
  for (int r = 1; r <= rounds; ++r) {
    const std::string label = "Wine: delay, round " + std::to_string(r);
    ok = report(label.c_str(), measure(mic_monitor, *cable_monitor, seconds)) && ok;
  }
  size_t refills, drops;
  {
    std::lock_guard lock(shared->mutex);
    refills = shared->mic_delay.refills;
    drops = shared->mic_delay.drops;
  }
  std::printf("refills %zu, drops %zu in all\n", refills, drops);
  { auto gone = std::move(tx); }
  mixer_thread.join();
  clicker.value().close();
  return ok ? 0 : 1;
}
