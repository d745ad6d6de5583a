// The mix delay as the Linux benchmark and the Windows timing program both measure it: clicks
// played into the microphone's sink, each timed where the microphone hears it and where it
// arrives on the cable's monitor, and the delays told in one line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mixer/streams.h"
#include "running_mix.h"
#include "support/audio_probe.h"
#include "support/click_delay.h"

namespace brimtala::bench {

inline constexpr uint32_t kClickRate = 48000;
// Longer than any delay the one-second queue allows, so that every arrival pairs with its click.
inline constexpr size_t kClickEvery = kClickRate * 5 / 4;

// What a run plays and listens through: a private null sink "Click Mic" standing in for the
// microphone (its monitor is the mix's microphone) with clicks playing into it, the monitor of
// the cable "CABLE Input", and the mix between them.
struct ClickRig {
  std::unique_ptr<probe::ScratchSink> sink;
  audio::Device mic_monitor;
  audio::Device cable_monitor;
  audio::Stream clicker;
  RunningMix mix;  // last, so that it ends first
};

// Made first, before anything lists the endpoints: Wine lists them once per process.
inline Result<std::unique_ptr<ClickRig>> start_click_rig() {
  auto sink = probe::ScratchSink::load({.description = "Click Mic"});
  if (!sink) return Err{"sink: " + sink.error()};
  const audio::Device mic_monitor = sink.value()->monitor();
  // The desktop has two cables of that name; the mix plays into the first, and under Wine the
  // monitors need not come in the sinks' order, so its monitor is found by ear.
  const auto cable = probe::find_output("CABLE Input");
  const auto cable_monitor =
      cable ? probe::monitor_by_ear(*cable, "Monitor of CABLE Input") : std::nullopt;
  if (!cable_monitor || !mic_monitor.info()) return Err{"no monitor of Click Mic or CABLE Input"};
  auto clicker = probe::start_clicks(sink.value()->device(), kClickEvery);
  if (!clicker) return Err{"clicks: " + clicker.error()};
  std::unique_ptr<ClickRig> rig(new ClickRig{
      std::move(sink).value(), mic_monitor, *cable_monitor, std::move(clicker).value(), {}});
  if (Status st = rig->mix.configure(rig->sink->monitor_description(), "CABLE Input"); !st)
    return Err{"configure: " + st.error()};
  return rig;
}

// Records both monitors for `seconds` and pairs each click the microphone heard.
inline probe::ClickDelays measure_clicks(const audio::Device& mic_monitor,
                                         const audio::Device& cable_monitor, double seconds) {
  using namespace std::chrono;
  auto mic = probe::Recorder::start(mic_monitor, 2, kClickRate, seconds + 5);
  auto cable = probe::Recorder::start(cable_monitor, 2, kClickRate, seconds + 5);
  if (!mic || !cable) {
    std::fprintf(stderr, "recorder: %s\n", (!mic ? mic.error() : cable.error()).c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(500ms);
  const size_t from = mic.value()->frames();
  std::this_thread::sleep_for(duration<double>(seconds));
  const size_t to = mic.value()->frames();
  std::this_thread::sleep_for(1500ms);  // the last clicks reach the cable
  return probe::click_delays(*mic.value(), from, to, *cable.value(), kClickEvery, kClickRate / 2);
}

// One line of figures; false when fewer than 90 % of the clicks played were paired.
inline bool report_clicks(const char* name, const probe::ClickDelays& d) {
  std::vector<double> v = d.ms;
  const bool enough = v.size() * 10 >= d.expected * 9;
  if (v.empty()) {
    std::printf("%-24s no clicks paired of %zu played\n", name, d.expected);
    std::fflush(stdout);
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

// The mix's buffers and the click period, for the head line of a run.
inline std::string click_run_settings() {
  char s[200];
  std::snprintf(s, sizeof s,
                "output buffer %u ms (prebuffer %u ms), capture buffer %u ms; click every %zu ms; "
                "the figures include the cable sink's own latency",
                mixer::kOutputBufferMs, mixer::kOutputPrebufMs, mixer::kInputBufferMs,
                kClickEvery * 1000 / kClickRate);
  return s;
}

}  // namespace brimtala::bench
