// The Windows build's first sample: the time from a Play sent to the engine thread to the first
// non-silent sample on the monitor of "Speakers", read back through the device layer (WASAPI),
// cold (a new engine whose first Play opens the stream) and warm (the stream cached), beside one
// pacat kept running between sounds and read back by the same recorder. The method of
// engine_latency_bench (Linux, Google Benchmark, which mingw does not have); figures only, no
// bound. Run by app/bench/engine/first-sample-side-by-side beside the Linux bench:
//   wine engine_first_sample_win.exe TONE.wav TONE.raw [RUNS=30]
// TONE.wav: a 0.3 s 1 kHz tone at amplitude 0.2, 48 kHz stereo s16; TONE.raw its samples.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "monitor_recorder.h"
#include "platform/audio/device.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

namespace {

using namespace std::chrono;
using namespace brimtala;
using test::MonitorRecorder;

constexpr const char* kDevice = "Speakers";
constexpr float kThreshold = 0.003f;
constexpr auto kDeadline = 5000ms;

class NoEvents : public framework::EventEmitter {
 public:
  Status emit(const std::string&, const nlohmann::json&) const override { return ok(); }
};

class Engine {
 public:
  Engine() {
    auto [tx, rx] = sync::channel<EngineCommand>();
    tx_.emplace(std::move(tx));
    thread_ = std::thread(engine_thread, std::make_shared<NoEvents>(), std::move(rx));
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

 private:
  std::optional<sync::Sender<EngineCommand>> tx_;
  std::thread thread_;
};

bool wait_quiet(const MonitorRecorder& mon) {
  return mon.wait_for_silence(mon.frames(), kThreshold, 100ms, kDeadline).has_value();
}

// Request to first sample of one Play, in ms; nullopt when it failed.
std::optional<double> time_play(const MonitorRecorder& mon, Engine& engine,
                                const std::string& tone) {
  if (!wait_quiet(mon)) return std::nullopt;
  const size_t from = mon.frames();
  const auto t0 = steady_clock::now();
  auto answer = engine.play(tone);
  auto onset = mon.wait_for_sample(from, kThreshold, kDeadline);
  auto r = std::move(answer).recv();
  if (!r.ok() || !r.value().ok()) {
    std::fprintf(stderr, "Play: %s\n", r.ok() ? r.value().error().c_str() : r.error().c_str());
    return std::nullopt;
  }
  auto t1 = onset ? mon.time_of(*onset) : std::nullopt;
  engine.stop_all();
  if (!t1) return std::nullopt;
  return duration<double, std::milli>(*t1 - t0).count();
}

// A Unix pacat with its standard input on a pipe of ours.
struct Pacat {
  HANDLE in = nullptr;
  HANDLE process = nullptr;
  bool start(unsigned buffer_ms) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr;
    if (!::CreatePipe(&rd, &in, &sa, 1 << 20)) return false;
    ::SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
    std::wstring line =
        L"/bin/sh -c \"exec pacat --playback --raw -d speakers --format=s16le "
        L"--rate=48000 --channels=2 --latency-msec=" +
        std::to_wstring(buffer_ms) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = rd;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, nullptr, &si, &pi);
    ::CloseHandle(rd);
    if (!ok) return false;
    ::CloseHandle(pi.hThread);
    process = pi.hProcess;
    return true;
  }
  bool write(const std::string& pcm) {
    DWORD n = 0;
    return ::WriteFile(in, pcm.data(), DWORD(pcm.size()), &n, nullptr) && n == pcm.size();
  }
  ~Pacat() {
    if (in) ::CloseHandle(in);  // end of input: pacat drains and ends
    if (process) {
      ::WaitForSingleObject(process, 5000);
      ::CloseHandle(process);
    }
  }
};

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
    Engine engine;
    if (auto ms = time_play(mon, engine, tone)) cold.push_back(*ms);
  }
  report("Wine: engine cold (Play opens)", cold, runs);

  std::vector<double> warm;
  {
    Engine engine;
    (void)std::move(engine.play(tone)).recv();  // opens and caches the stream
    engine.stop_all();
    for (size_t i = 0; i < runs; ++i) {
      if (auto ms = time_play(mon, engine, tone)) warm.push_back(*ms);
    }
  }
  report("Wine: engine warm (stream cached)", warm, runs);

  std::vector<double> pacat;
  {
    Pacat p;
    if (!p.start(audio::StreamRequest{}.buffer_ms) || !p.write(pcm) ||
        !mon.wait_for_sample(0, kThreshold, kDeadline)) {
      std::fprintf(stderr, "pacat did not play\n");
      return 1;
    }
    for (size_t i = 0; i < runs; ++i) {
      if (!wait_quiet(mon)) break;
      const size_t from = mon.frames();
      const auto t0 = steady_clock::now();
      if (!p.write(pcm)) break;
      auto onset = mon.wait_for_sample(from, kThreshold, kDeadline);
      auto t1 = onset ? mon.time_of(*onset) : std::nullopt;
      if (!t1) break;
      pacat.push_back(duration<double, std::milli>(*t1 - t0).count());
    }
  }
  report("Wine recorder: pacat warm", pacat, runs);
  return cold.empty() || warm.empty() || pacat.empty() ? 1 : 0;
}
