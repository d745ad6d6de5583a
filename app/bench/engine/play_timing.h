// What the first-sample programs share on both systems: the engine on a thread of its own, as the
// program runs it, and the time from setting a sound going to its first sample on the monitor of
// "Speakers", taken the one way (engine_latency_bench on Linux, first_sample_win under Wine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/engine.h"
#include "monitor_recorder.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

namespace brimtala::bench {

inline constexpr const char* kDevice = "Speakers";
inline constexpr float kThreshold = 0.003f;  // the tone's first samples are far above it
inline constexpr std::chrono::milliseconds kDeadline{5000};

// Keeps the time of the last event the engine emitted, for a wait on the next one.
class LastEvent : public framework::EventEmitter {
 public:
  Status emit(const std::string&, const nlohmann::json&) const override {
    std::lock_guard lock(mu_);
    at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
    return ok();
  }
  std::optional<std::chrono::steady_clock::time_point> wait(
      std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return at_.has_value(); });
    auto r = at_;
    at_.reset();
    return r;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<std::chrono::steady_clock::time_point> at_;
};

class Engine {
 public:
  Engine() : events_(std::make_shared<LastEvent>()) {
    auto [tx, rx] = sync::channel<EngineCommand>();
    tx_.emplace(std::move(tx));
    thread_ = std::thread([events = events_, rx = std::move(rx)]() mutable {
      engine_thread(events, std::move(rx));
    });
  }
  ~Engine() {
    tx_.reset();
    thread_.join();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  sync::ReplyReceiver<Result<std::string>> play(const std::string& path,
                                                 const char* device = kDevice) {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    (void)tx_->send(engine::Play{path, std::string(device), 1.0f, std::move(reply)});
    return std::move(rx);
  }
  void stop_all() { (void)tx_->send(engine::StopAll{}); }
  void set_master(float v) { (void)tx_->send(engine::SetMaster{v}); }
  const LastEvent& events() const { return *events_; }

 private:
  std::shared_ptr<LastEvent> events_;
  std::optional<sync::Sender<EngineCommand>> tx_;
  std::thread thread_;
};

inline bool wait_quiet(const test::MonitorRecorder& mon,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
  return mon.wait_for_silence(mon.frames(), kThreshold, quiet, kDeadline).has_value();
}

// In ms, from the call of `start` (which sets a sound going) to the first sample of it on the
// monitor, after `quiet` of silence; the reason when there is none.
template <class Start>
Result<double> first_sample_ms(const test::MonitorRecorder& mon, Start&& start,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
  if (!wait_quiet(mon, quiet)) return Err{"the device does not fall silent"};
  const size_t from = mon.frames();
  const auto t0 = std::chrono::steady_clock::now();
  if (Status st = start(); !st) return Err{st.error()};
  const auto onset = mon.wait_for_sample(from, kThreshold, kDeadline);
  const auto t1 = onset ? mon.time_of(*onset) : std::nullopt;
  if (!t1) return Err{"nothing was heard"};
  return std::chrono::duration<double, std::milli>(*t1 - t0).count();
}

// One Play of `path`, from its request to its first sample; the engine is stopped after it.
inline Result<double> time_play(const test::MonitorRecorder& mon, Engine& engine,
                                const std::string& path,
                                std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
  auto ms = first_sample_ms(
      mon,
      [&]() -> Status {
        auto r = std::move(engine.play(path)).recv();
        if (!r.ok()) return Err{"Play: " + r.error()};
        if (!r.value().ok()) return Err{"Play: " + r.value().error()};
        return ok();
      },
      quiet);
  engine.stop_all();
  return ms;
}

}  // namespace brimtala::bench
