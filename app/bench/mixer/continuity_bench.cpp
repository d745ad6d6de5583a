// Continuity of the mix on the test desktop: a steady 440 Hz tone is played into a private
// "microphone" sink whose monitor is the mix's microphone, and three recorders run side by side:
// the microphone's own monitor (the control: what a recorder alone loses), the monitor of the
// cable "CABLE Input" the mix plays into, and the monitor of a private sink fed from the same
// microphone by the sound server's own loopback module at 30 ms (the reference). Every break is
// counted (probe::tone_breaks: silence, faded or not, and jumps in the waveform); breaks closer
// than 50 ms are one break.
//
//   scripts/test-desktop build/app/bench/mixer/mixer_continuity_bench [MINUTES=10] [busy[=N]]
// busy: N processes spinning for the whole run (default twice the cores).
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
#include "mixer/streams.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"
#include "support/audio_probe.h"
#include "support/tone_breaks.h"

using namespace brimtala;
using namespace std::chrono;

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

Breaks find_breaks(const std::vector<float>& x) {
  return {probe::tone_breaks(x, kRate, kHz, kLevel, kMergeFrames),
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

// The first frame from which the recording holds the tone for a whole second.
std::optional<size_t> tone_from(const std::vector<float>& x) {
  std::optional<size_t> since;
  for (size_t f = 0; f + kPeriod < x.size(); f += kPeriod) {
    if (peak_of_cycle(x, f) < kLevel / 2) {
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

}  // namespace

int main(int argc, char** argv) {
  const auto [minutes, busy] = bench::parse_run(argc, argv);
  auto mic_sink = probe::ScratchSink::load({.description = "Tone Mic"});
  auto loop_sink = probe::ScratchSink::load({.description = "Loopback Cable"});
  if (!mic_sink || !loop_sink) {
    std::fprintf(stderr, "sink: %s\n", (!mic_sink ? mic_sink.error() : loop_sink.error()).c_str());
    return 1;
  }
  auto cable_monitor = probe::find_input("Monitor of CABLE Input");
  if (!cable_monitor) return 1;
  auto tone = start_tone(mic_sink.value()->device());
  if (!tone) {
    std::fprintf(stderr, "tone: %s\n", tone.error().c_str());
    return 1;
  }
  int status = 0;
  const std::string loop_module = probe::run(
      "pactl load-module module-loopback source=" + mic_sink.value()->pa_name() +
          ".monitor sink=" + loop_sink.value()->pa_name() + " latency_msec=30",
      &status);
  if (status != 0) {
    std::fprintf(stderr, "module-loopback: %s\n", loop_module.c_str());
    return 1;
  }

  auto shared = std::make_shared<mixer::MixerShared>();
  auto [tx, rx] = sync::channel<MixerCommand>();
  std::thread mixer_thread(mixer::run_mixer, std::move(rx), shared);
  {
    auto [reply, answer] = sync::oneshot<Status>();
    (void)tx.send(mixer::Configure{mic_sink.value()->monitor_description(), "CABLE Input",
                                   std::move(reply)});
    Status st = std::move(answer).recv().value();
    if (!st) {
      std::fprintf(stderr, "configure: %s\n", st.error().c_str());
      return 1;
    }
  }
  const double seconds = minutes * 60 + 5;
  auto control = probe::Recorder::start(mic_sink.value()->monitor(), 1, kRate, seconds + 10);
  auto cable = probe::Recorder::start(*cable_monitor, 1, kRate, seconds + 10);
  auto looped = probe::Recorder::start(loop_sink.value()->monitor(), 1, kRate, seconds + 10);
  if (!control || !cable || !looped) {
    std::fprintf(stderr, "recorder: %s\n",
                 (!control ? control.error() : !cable ? cable.error() : looped.error()).c_str());
    return 1;
  }
  const std::vector<pid_t> spinners = bench::spin(busy);
  const std::string server = probe::run("pactl info | sed -n 's/^Server Name: //p'");
  std::printf("%s; %s; %.1f min judged after a 5 s start\n", server.c_str(),
              busy ? (std::to_string(busy) + " spinning processes on " +
                      std::to_string(std::thread::hardware_concurrency()) + " cores")
                         .c_str()
                   : "no load of our own",
              minutes);
  std::fflush(stdout);
  std::this_thread::sleep_for(duration<double>(seconds));
  bench::stop_spinning(spinners);
  mixer::MicDelay held;
  {
    std::lock_guard lock(shared->mutex);
    held = shared->mic_delay;
  }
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
    const size_t len = std::min(x.size() - std::min(x.size(), start),
                                static_cast<size_t>(minutes * 60 * kRate));
    report(name, find_breaks(std::vector<float>(x.begin() + static_cast<ptrdiff_t>(start),
                                                x.begin() + static_cast<ptrdiff_t>(start + len))));
  };
  judge("control (microphone's monitor)", *control.value());
  judge("mix (cable's monitor)", *cable.value());
  judge("module-loopback 30 ms", *looped.value());
  report_counters(held);

  { auto gone = std::move(tx); }
  mixer_thread.join();
  tone.value().close();
  return ok ? 0 : 1;
}
