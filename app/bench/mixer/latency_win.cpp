// The Windows build's mix delay, measured by latency_bench's own code (click_delay_run.h): a
// private null sink "Click Mic"
// stands in for the microphone (its monitor is opened as the microphone), a stream of ours plays
// a 1 ms click into it every 1.25 s, and each click is timed where the microphone hears it and
// where it arrives on the monitor of "CABLE Input". Both recorders and the mixer run through the
// device layer over WASAPI, so under Wine the figure is what our mix adds through Wine's driver,
// plus the cable sink's own latency. Figures only, no bound; no soak and no load of its own.
//   wine mixer_latency_win.exe [SECONDS=60] [ROUNDS=3]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "click_delay_run.h"
#include "support/audio_probe.h"

using namespace brimtala;
using namespace std::chrono;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto started = bench::start_click_rig();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  bench::ClickRig& rig = *started.value();
  std::printf("Windows build under Wine; %s\n", bench::click_run_settings().c_str());
  std::this_thread::sleep_for(2s);  // past the start-up of both streams
  bool ok = true;
  for (int r = 1; r <= rounds; ++r) {
    const std::string label = "Wine: delay, round " + std::to_string(r);
    ok = bench::report_clicks(label.c_str(),
                              bench::measure_clicks(rig.mic_monitor, rig.cable_monitor, seconds)) &&
         ok;
  }
  const mixer::MicDelay counted = rig.mix.mic_delay();
  std::printf("refills %zu, drops %zu in all\n", counted.refills, counted.drops);
  return ok ? 0 : 1;
}
