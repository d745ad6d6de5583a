// Continuity of the mix on the test desktop: a steady 440 Hz tone is played into a private
// "microphone" sink whose monitor is the mix's microphone, and three recorders run side by side:
// the microphone's own monitor (the control: what a recorder alone loses), the monitor of the
// cable "CABLE Input" the mix plays into, and the monitor of a private sink fed from the same
// microphone by the sound server's own loopback module at 30 ms (the reference). Every break is
// counted (probe::tone_breaks: silence, faded or not, and jumps in the waveform); breaks closer
// than 50 ms are one break.
//
//   scripts/test-desktop build/app/bench/mixer/mixer_continuity_bench [MINUTES=10] [busy[=N]]
//       [rt-server]
// busy: N processes spinning for the whole run (default twice the cores).
// rt-server: PulseAudio's main thread made real-time for the run. Every client's audio passes
// through that thread, which runs at an ordinary priority, while the loopback module works in the
// server's real-time threads alone; this shows what the server's scheduling costs a client.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy.h"
#include "mixer/callbacks.h"
#include "running_mix.h"
#include "support/audio_probe.h"
#include "support/tone_breaks.h"

using namespace brimtala;
using namespace std::chrono;
using probe::Clock;

namespace {

constexpr uint32_t kRate = 48000;
constexpr double kHz = 440.0;
constexpr float kLevel = 0.5f;
constexpr size_t kMergeFrames = kRate / 20;  // 50 ms

// The tone, with a deep buffer: the control must not break for want of it.
Result<audio::Stream> start_tone(const audio::Device& sink) {
  auto s = audio::build_output_stream(
      sink, audio::StreamRequest{2, kRate, 200, 0},
      std::function<void(std::span<float>)>([n = uint64_t{0}](std::span<float> out) mutable {
        constexpr double w = 2 * std::numbers::pi * kHz / kRate;
        for (size_t i = 0; i + 1 < out.size(); i += 2, ++n) {
          out[i] = out[i + 1] =
              kLevel * static_cast<float>(std::sin(w * static_cast<double>(n % 48000)));
        }
      }),
      nullptr);
  if (!s) return Err{s.error()};
  if (auto st = s.value().play(); !st) return Err{st.error()};
  return std::move(s).value();
}

struct Breaks {
  probe::ToneBreaks found;
  double seconds = 0;
};

constexpr size_t kPeriod = static_cast<size_t>(kRate / kHz) + 2;  // a whole cycle and a little

float peak_of_cycle(const std::vector<float>& x, size_t f) {
  float peak = 0;
  for (size_t k = 0; k < kPeriod; ++k) peak = std::max(peak, std::fabs(x[f + k]));
  return peak;
}

// The tone's level in a recording: the median peak of its cycles. Each path has its own gain (a
// stereo source heard in mono, the mix's gains), and a break is judged against the level heard.
float level_of(const std::vector<float>& x) {
  std::vector<float> peaks;
  for (size_t f = 0; f + kPeriod < x.size(); f += 50 * kPeriod)
    peaks.push_back(peak_of_cycle(x, f));
  if (peaks.empty()) return 0;
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<ptrdiff_t>(peaks.size() / 2),
                   peaks.end());
  return peaks[peaks.size() / 2];
}

Breaks find_breaks(const std::vector<float>& x) {
  return {probe::tone_breaks(x, kRate, kHz, level_of(x), kMergeFrames),
          static_cast<double>(x.size()) / kRate};
}

void report(const char* name, const Breaks& b) {
  const probe::ToneBreaks& f = b.found;
  std::printf("%-34s %5zu breaks in %5.1f min (%zu holes, %zu jumps)", name, f.at.size(),
              b.seconds / 60, f.holes, f.jumps);
  for (size_t k = 0; k < f.at.size() && k < 12; ++k) {
    std::printf("%s%.2f s", k ? ", " : ": at ", static_cast<double>(f.at[k]) / kRate);
  }
  std::printf("%s\n", f.at.size() > 12 ? ", ..." : "");
}

// The tone's level and phase (radians) over [from, from + n), by projection on the sine and the
// cosine at the tone's frequency.
std::pair<double, double> level_and_phase(const std::vector<float>& x, size_t from, size_t n) {
  double s = 0, c = 0;
  constexpr double w = 2 * std::numbers::pi * kHz / kRate;
  for (size_t k = 0; k < n; ++k) {
    s += x[from + k] * std::sin(w * static_cast<double>(k));
    c += x[from + k] * std::cos(w * static_cast<double>(k));
  }
  return {2 * std::hypot(s, c) / static_cast<double>(n), std::atan2(c, s)};
}

// What a break did to the tone: the phase it lost or gained across it (as milliseconds of the
// tone modulo one period: a cut or an insertion of audio shows here, a click alone does not) and
// the level on each side.
void describe(const std::vector<float>& x, size_t at) {
  constexpr size_t kSpan = 960;  // 20 ms on each side, clear of the break
  constexpr size_t kGap = 480;
  if (at < kSpan + kGap || at + kGap + kSpan > x.size()) return;
  const size_t before = at - kGap - kSpan;
  const size_t after = at + kGap;
  const auto [l0, p0] = level_and_phase(x, before, kSpan);
  const auto [l1, p1] = level_and_phase(x, after, kSpan);
  constexpr double w = 2 * std::numbers::pi * kHz / kRate;
  double d = p1 - p0 - w * static_cast<double>(after - before);
  d = std::remainder(d, 2 * std::numbers::pi);
  float lowest = 1;
  for (size_t f = at - kGap; f + kPeriod < at + kGap; f += kPeriod / 4) {
    lowest = std::min(lowest, peak_of_cycle(x, f));
  }
  std::printf("    %.3f s: level %.2f -> %.2f, lowest cycle peak %.2f, phase %+.2f ms\n",
              static_cast<double>(at) / kRate, l0, l1, lowest, d / w / kRate * 1000);
}

// The first frame from which the recording holds the tone for a whole second.
std::optional<size_t> tone_from(const std::vector<float>& x) {
  std::optional<size_t> since;
  for (size_t f = 0; f + kPeriod < x.size(); f += kPeriod) {
    if (peak_of_cycle(x, f) < kLevel / 4) {
      since.reset();
      continue;
    }
    if (!since) since = f;
    if (f - *since >= kRate) return since;
  }
  return std::nullopt;
}

// The counters of the mix, where its state has them.
template <class D>
void report_counters(const D& d) {
  std::printf("mix: %zu refills, %zu drops", d.refills, d.drops);
  if constexpr (requires { d.concealed; }) std::printf(", %zu frames concealed", d.concealed);
  std::printf("\n");
}

// What the mix counted between two readings of its state.
template <class D>
void report_change(const D& a, const D& z) {
  std::printf("      mix within 200 ms: +%zu refills, +%zu drops", z.refills - a.refills,
              z.drops - a.drops);
  if constexpr (requires { z.concealed; }) {
    std::printf(", +%zu concealed, target %.1f ms", z.concealed - a.concealed,
                z.target * 1000 / kRate);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const auto rt_arg = std::find_if(args.begin(), args.end(),
                                   [](const char* a) { return std::strcmp(a, "rt-server") == 0; });
  const bool rt_server = rt_arg != args.end();
  if (rt_server) args.erase(rt_arg);
  const auto [minutes, busy] = bench::parse_run(static_cast<int>(args.size()), args.data());
  if (rt_server) {
    int st = 0;
    const std::string out = probe::run(
        "pid=$(cat \"${PULSE_RUNTIME_PATH:-$XDG_RUNTIME_DIR/pulse}/pid\") && chrt -r -p 5 \"$pid\"",
        &st);
    if (st != 0) {
      std::fprintf(stderr, "rt-server (PulseAudio only): %s\n", out.c_str());
      return 1;
    }
  }
  auto loop_sink = probe::ScratchSink::load({.description = "Loopback Cable"});
  if (!loop_sink) {
    std::fprintf(stderr, "sink: %s\n", loop_sink.error().c_str());
    return 1;
  }
  auto cable_monitor = probe::find_input("Monitor of CABLE Input");
  if (!cable_monitor) return 1;
  auto mic_sink = probe::ScratchSink::load({.description = "Tone Mic"});
  if (!mic_sink) {
    std::fprintf(stderr, "sink: %s\n", mic_sink.error().c_str());
    return 1;
  }
  auto tone = start_tone(mic_sink.value()->device());
  if (!tone) {
    std::fprintf(stderr, "tone: %s\n", tone.error().c_str());
    return 1;
  }
  int status = 0;
  const std::string loop_module =
      probe::run("pactl load-module module-loopback source=" + mic_sink.value()->pa_name() +
                     ".monitor sink=" + loop_sink.value()->pa_name() + " latency_msec=30",
                 &status);
  if (status != 0) {
    std::fprintf(stderr, "module-loopback: %s\n", loop_module.c_str());
    return 1;
  }

  bench::RunningMix mix;
  if (Status st = mix.configure(mic_sink.value()->monitor_description(), "CABLE Input"); !st) {
    std::fprintf(stderr, "configure: %s\n", st.error().c_str());
    return 1;
  }
  const double seconds = minutes * 60 + 5;
  auto control = probe::Recorder::start(mic_sink.value()->monitor(), 1, kRate, seconds + 10);
  auto cable = probe::Recorder::start(*cable_monitor, 1, kRate, seconds + 10);
  auto looped = probe::Recorder::start(loop_sink.value()->monitor(), 1, kRate, seconds + 10);
  if (!control || !cable || !looped) {
    std::fprintf(stderr, "recorder: %s\n",
                 (!control ? control.error()
                  : !cable ? cable.error()
                           : looped.error())
                     .c_str());
    return 1;
  }
  const std::vector<pid_t> spinners = bench::spin(busy);
  const std::string server = probe::run("pactl info | sed -n 's/^Server Name: //p'");
  std::printf("%s%s; %s; %.1f min judged after a 5 s start\n", server.c_str(),
              rt_server ? " (main thread real-time)" : "", bench::load_description(busy).c_str(),
              minutes);
  std::fflush(stdout);
  // The mix's counters every 100 ms, so that a break can be set beside what the mix did then.
  struct Tick {
    Clock::time_point at;
    mixer::MicDelay d;
  };
  std::vector<Tick> ticks;
  const auto until = Clock::now() + duration_cast<Clock::duration>(duration<double>(seconds));
  while (Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(100));
    ticks.push_back({Clock::now(), mix.mic_delay()});
  }
  bench::stop_spinning(spinners);
  const mixer::MicDelay held = mix.mic_delay();
  control.value()->stop();
  cable.value()->stop();
  looped.value()->stop();
  probe::run("pactl unload-module " + loop_module);

  bool ok = true;
  const auto judge = [&](const char* name, const probe::Recorder& r) {
    const std::vector<float> x = r.channel(0, 0, r.frames());
    const auto from = tone_from(x);
    if (!from) {
      std::printf("%-34s never heard the tone\n", name);
      ok = false;
      return;
    }
    const size_t start = *from + 5 * kRate;
    const size_t len =
        std::min(x.size() - std::min(x.size(), start), static_cast<size_t>(minutes * 60 * kRate));
    const std::vector<float> judged(x.begin() + static_cast<ptrdiff_t>(start),
                                    x.begin() + static_cast<ptrdiff_t>(start + len));
    const Breaks b = find_breaks(judged);
    report(name, b);
    for (size_t k = 0; k < b.found.at.size() && k < 20; ++k) {
      describe(judged, b.found.at[k]);
      if (&r != cable.value().get()) continue;
      // The counters around the moment the recorder got the break.
      const auto when = r.arrival_of(start + b.found.at[k]);
      if (!when) continue;
      const auto near =
          std::lower_bound(ticks.begin(), ticks.end(), *when - milliseconds(200),
                           [](const Tick& t, Clock::time_point p) { return t.at < p; });
      if (near == ticks.end() || near == ticks.begin()) continue;
      const auto after = std::min(near + 4, ticks.end() - 1);
      const mixer::MicDelay& a = (near - 1)->d;
      const mixer::MicDelay& z = after->d;
      report_change(a, z);
    }
  };
  judge("control (microphone's monitor)", *control.value());
  judge("mix (cable's monitor)", *cable.value());
  judge("module-loopback 30 ms", *looped.value());
  report_counters(held);
  tone.value().close();
  return ok ? 0 : 1;
}
