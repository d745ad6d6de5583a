// The Windows build's first sample: the time from a Play sent to the engine thread to the first
// non-silent sample on the monitor of "Speakers", read back through the device layer (WASAPI),
// cold (a new engine whose first Play opens the stream) and warm (the stream cached), beside a
// stream of the device layer alone kept running (as pacat is beside the Linux build: Wine hands
// a Unix child none of our handles, so no pacat can be fed from here), read back by the same
// recorder. Timed by engine_latency_bench's own code (play_timing.h; the Linux bench reports
// through Google Benchmark, which mingw does not have); figures only, no bound. Run by
// app/bench/engine/wine-side-by-side beside the Linux bench:
//   wine engine_first_sample_win.exe TONE.wav TONE.raw [RUNS=30]
// Last, Wine's own bare stream on the same endpoint, the floor of all of them (BareStream).
// TONE.wav: a 0.3 s 1 kHz tone at amplitude 0.2, 48 kHz stereo s16; TONE.raw its samples.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "monitor_recorder.h"
#include "platform/audio/device.h"
#include "platform/audio/wasapi/internal.h"
#include "play_timing.h"

namespace {

using namespace std::chrono;
using namespace brimtala;
using test::MonitorRecorder;

using bench::kDevice;

// One Play, in ms; nullopt (and the reason told) when it failed.
std::optional<double> play_ms(const MonitorRecorder& mon, bench::Engine& engine,
                              const std::string& tone) {
  const auto ms = bench::time_play(mon, engine, tone);
  if (!ms) {
    std::fprintf(stderr, "%s\n", ms.error().c_str());
    return std::nullopt;
  }
  return ms.value();
}

// The device layer alone, as pacat is PulseAudio's own player: one output stream on the device
// kept running, silent until it is told to play the tone.
class RawStream {
 public:
  bool start(const std::string& pcm) {
    pcm_.resize(pcm.size() / 2);
    std::memcpy(pcm_.data(), pcm.data(), pcm_.size() * 2);
    auto d = audio::find_device(kDevice, audio::Direction::Output);
    if (!d.ok() || !d.value()) return false;
    auto s = audio::build_output_stream(
        *d.value(), {2, 48000, audio::StreamRequest{}.buffer_ms},
        std::function<void(std::span<int16_t>)>([this](std::span<int16_t> out) {
          size_t start = pos_.load(std::memory_order_acquire);
          size_t at = start;
          for (auto& x : out) x = at < pcm_.size() ? pcm_[at++] : 0;
          // A trigger meanwhile wins: it is heard from the next buffer.
          pos_.compare_exchange_strong(start, at, std::memory_order_acq_rel);
        }),
        [](const std::string& e) { std::fprintf(stderr, "stream: %s\n", e.c_str()); });
    if (!s.ok()) return false;
    stream_ = std::move(s).value();
    return stream_.play().ok();
  }
  void trigger() { pos_.store(0, std::memory_order_release); }

 private:
  std::vector<int16_t> pcm_;
  std::atomic<size_t> pos_{SIZE_MAX};
  audio::Stream stream_;
};

// Wine's own stream with nothing of ours in it, the floor of the figures above: one shared-mode,
// event-driven client on the device's endpoint at the mix format and the device layer's buffer,
// kept running with nothing written until it is told to play, which it writes at once: what the
// endpoint can do.
class BareStream {
 public:
  ~BareStream() {
    stop_ = true;
    if (trigger_) ::SetEvent(trigger_);
    if (thread_.joinable()) thread_.join();
    for (HANDLE h : {trigger_, audio_})
      if (h) ::CloseHandle(h);
  }

  bool start(const std::string& pcm, const audio::DeviceInfo& endpoint) {
    pcm_.resize(pcm.size() / 2);
    std::memcpy(pcm_.data(), pcm.data(), pcm_.size() * 2);
    trigger_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    audio_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::promise<bool> started;
    auto result = started.get_future();
    thread_ = std::thread([&] { run(endpoint.id, started); });
    return result.get();
  }
  void trigger() { ::SetEvent(trigger_); }

 private:
  void run(const std::wstring& id, std::promise<bool>& started) {
    os::ComScope com(os::Apartment::Multi);
    {
      os::Com<IMMDeviceEnumerator> e;
      os::Com<IMMDevice> device;
      WAVEFORMATEX* mix = nullptr;
      const REFERENCE_TIME buffer = REFERENCE_TIME(audio::StreamRequest{}.buffer_ms) * 10'000;
      const bool ok =
          SUCCEEDED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                       __uuidof(IMMDeviceEnumerator), e.put_void())) &&
          SUCCEEDED(e->GetDevice(id.c_str(), device.put())) &&
          SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                     client_.put_void())) &&
          SUCCEEDED(client_->GetMixFormat(&mix)) && mix->nChannels == 2 &&
          SUCCEEDED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                        buffer, 0, mix, nullptr)) &&
          SUCCEEDED(client_->SetEventHandle(audio_)) &&
          SUCCEEDED(client_->GetBufferSize(&frames_)) &&
          SUCCEEDED(client_->GetService(__uuidof(IAudioRenderClient), render_.put_void())) &&
          SUCCEEDED(client_->Start());
      if (mix) ::CoTaskMemFree(mix);  // float32 stereo: Wine's mix format
      started.set_value(ok);
      if (ok) serve();
    }
    render_.reset();
    client_.reset();
  }

  void serve() {
    const HANDLE events[] = {trigger_, audio_};
    while (!stop_) {
      const DWORD w = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) at_ = 0;
      if (at_ < pcm_.size()) write();
    }
    client_->Stop();
  }

  // As much of the tone as the buffer takes.
  void write() {
    UINT32 padding = 0;
    if (FAILED(client_->GetCurrentPadding(&padding)) || padding >= frames_) return;
    const UINT32 n = std::min<UINT32>(frames_ - padding, UINT32((pcm_.size() - at_) / 2));
    BYTE* data = nullptr;
    if (FAILED(render_->GetBuffer(n, &data))) return;
    auto* out = reinterpret_cast<float*>(data);
    for (size_t i = 0; i < size_t(n) * 2; ++i) out[i] = float(pcm_[at_++]) / 32768.0f;
    render_->ReleaseBuffer(n, 0);
  }

  std::vector<int16_t> pcm_;
  size_t at_ = SIZE_MAX;  // device thread only
  std::atomic<bool> stop_{false};
  HANDLE trigger_ = nullptr, audio_ = nullptr;
  std::thread thread_;
  os::Com<IAudioClient> client_;
  os::Com<IAudioRenderClient> render_;
  UINT32 frames_ = 0;
};

// Runs of a stream told to play by `trigger`, in ms; ends at the first that fails.
std::vector<double> time_triggers(const MonitorRecorder& mon, size_t runs, const char* what,
                                  const std::function<void()>& trigger) {
  std::vector<double> out;
  for (size_t i = 0; i < runs; ++i) {
    const auto ms = bench::first_sample_ms(mon, [&] {
      trigger();
      return ok();
    });
    if (!ms) {
      std::fprintf(stderr, "%s: %s\n", what, ms.error().c_str());
      break;
    }
    out.push_back(ms.value());
  }
  return out;
}

void report(const char* name, std::vector<double> v, size_t runs) {
  if (v.empty()) {
    std::printf("%-34s no run succeeded of %zu\n", name, runs);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %6.2f ms  min %6.2f  max %6.2f  (%zu of %zu runs)\n", name,
              v[v.size() / 2], v.front(), v.back(), v.size(), runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TONE.wav TONE.raw [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string tone = argv[1];
  const size_t runs = argc > 3 ? size_t(std::atoi(argv[3])) : 30;
  std::string pcm;
  {
    std::ifstream f(argv[2], std::ios::binary);
    pcm.assign(std::istreambuf_iterator<char>(f), {});
  }
  if (pcm.empty()) {
    std::fprintf(stderr, "no samples in %s\n", argv[2]);
    return 2;
  }
  MonitorRecorder mon(kDevice);
  if (!mon.ok()) {
    std::fprintf(stderr, "monitor: %s\n", mon.error().c_str());
    return 1;
  }
  std::printf("Windows build under Wine, monitor read through WASAPI; stream buffer %u ms\n",
              audio::StreamRequest{}.buffer_ms);

  std::vector<double> cold;
  for (size_t i = 0; i < runs; ++i) {
    bench::Engine engine;
    if (auto ms = play_ms(mon, engine, tone)) cold.push_back(*ms);
  }
  report("Wine: engine cold (Play opens)", cold, runs);

  std::vector<double> warm;
  {
    bench::Engine engine;
    (void)std::move(engine.play(tone)).recv();  // opens and caches the stream
    engine.stop_all();
    for (size_t i = 0; i < runs; ++i) {
      if (auto ms = play_ms(mon, engine, tone)) warm.push_back(*ms);
    }
  }
  report("Wine: engine warm (stream cached)", warm, runs);

  std::vector<double> raw, bare;
  {
    RawStream r;
    if (!r.start(pcm)) {
      std::fprintf(stderr, "the device layer's own stream did not start\n");
      return 1;
    }
    raw = time_triggers(mon, runs, "device-layer stream", [&] { r.trigger(); });
  }
  report("Wine: device-layer stream warm", raw, runs);
  {
    auto d = audio::find_device(kDevice, audio::Direction::Output);
    BareStream b;
    if (!d.ok() || !d.value() || !b.start(pcm, *d.value()->info())) {
      std::fprintf(stderr, "Wine's own stream did not start\n");
      return 1;
    }
    bare = time_triggers(mon, runs, "Wine's own stream", [&] { b.trigger(); });
  }
  report("Wine: bare WASAPI stream, idle", bare, runs);
  return cold.empty() || warm.empty() || raw.empty() || bare.empty() ? 1 : 0;
}
