// A stand-in for the engine and mixer threads: reads the real request channel, writes each request
// down as one line, and answers the ones that carry a reply sender from a script, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "mixer/mixer.h"
#include "platform/sync/channel.h"

namespace brimtala::testing {

// What the worker does with the next request that carries a reply sender.
struct Reply {
  // Requests without a reply sender never consume an entry; each one with a sender takes the next
  // Reply from the front of the script, and an exhausted script behaves as answer().
  enum Kind { Answer, Fail, Drop, Hold } kind = Answer;
  nlohmann::json value;  // Answer: the names (GetOutputDevices) or the instance id (Play)
  std::string error;     // Fail: the worker's error text
};
// A null value makes a GetOutputDevices reply an empty list, since only an array is read as names.
inline Reply answer(nlohmann::json v = nullptr) { return {Reply::Answer, std::move(v), {}}; }
inline Reply fail(std::string text) { return {Reply::Fail, nullptr, std::move(text)}; }
inline Reply drop() { return {Reply::Drop, nullptr, {}}; }
// Keeps the reply sender until release_held(), then answers like answer(v).
inline Reply hold(nlohmann::json v = nullptr) { return {Reply::Hold, std::move(v), {}}; }

// Nine significant digits tell any two floats apart, so a logged volume shows its exact value:
// 0.1f is written 0.100000001.
inline std::string fmt_float(float f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  return buf;
}
// An absent device is logged as the word none.
inline std::string fmt_device(const std::optional<std::string>& d) { return d ? *d : "none"; }

// Command is a variant of request types; run visits each request, so every alternative it can hold
// needs a handle overload below or the template does not compile.
template <class Command>
class RecordingWorker {
 public:
  // thread_ is declared after every other member, so the script, mutex, condition variable and log
  // exist before the thread starts reading.
  RecordingWorker(sync::Receiver<Command> rx, std::vector<Reply> script)
      : script_(script.begin(), script.end()),
        thread_([this, rx = std::move(rx)]() mutable { run(std::move(rx)); }) {}
  // Blocks until the channel's senders are gone, so a test must drop its senders before the worker
  // goes out of scope.
  ~RecordingWorker() { join(); }

  // Returns once every sender is gone and the queue has been read to the end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Waits (generously) until `n` requests have been read.
  bool wait_for_requests(size_t n) {
    std::unique_lock lock(mu_);
    // False after ten seconds; record notifies cv_ on every request, which wakes this wait to
    // recheck the count.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= n; });
  }
  void release_held() {
    std::lock_guard lock(mu_);
    released_ = true;
    // Wakes a settle blocked on a Hold entry; released_ stays true, so every later Hold answers at
    // once.
    cv_.notify_all();
  }

 private:
  template <class T>
  void settle(sync::ReplySender<T>& sender, std::unique_lock<std::mutex>& lock) {
    Reply r = next_reply();
    if (r.kind == Reply::Hold) {
      // wait releases mu_ while blocked, so log(), wait_for_requests and release_held stay usable
      // from the test thread; the request is already in the log.
      cv_.wait(lock, [&] { return released_; });
      r.kind = Reply::Answer;
    }
    // The reply is sent without mu_ held, so a requester woken by it can call log() at once
    // without waiting on this thread.
    lock.unlock();
    if (r.kind == Reply::Drop) {
      // Moving into a local that dies here destroys the sender without sending a value.
      auto gone = std::move(sender);  // dropped unanswered
      (void)gone;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      sender.send(r.value.is_array() ? r.value.get<std::vector<std::string>>()
                                     : std::vector<std::string>{});
    } else if constexpr (std::is_same_v<T, Result<std::string>>) {
      if (r.kind == Reply::Fail)
        sender.send(Err{r.error});
      else
        sender.send(r.value.get<std::string>());
    } else {
      if (r.kind == Reply::Fail)
        sender.send(Err{r.error});
      else
        sender.send(ok());
    }
    // Relocked because run's unique_lock unlocks mu_ when it goes out of scope after the visit.
    lock.lock();
  }

  Reply next_reply() {
    if (script_.empty()) return answer();
    Reply r = script_.front();
    script_.pop_front();
    return r;
  }

  void record(std::string line, std::unique_lock<std::mutex>&) {
    log_.push_back(std::move(line));
    cv_.notify_all();
  }

  void run(sync::Receiver<Command> rx) {
    // The loop ends when recv returns empty; mu_ is held for the whole of each request except
    // inside settle.
    while (auto request = rx.recv()) {
      std::unique_lock lock(mu_);
      std::visit([&](auto& r) { handle(r, lock); }, *request);
    }
  }

  void handle(engine::GetOutputDevices& r, std::unique_lock<std::mutex>& l) {
    record("GetOutputDevices", l);
    settle(r.reply, l);
  }
  void handle(engine::Play& r, std::unique_lock<std::mutex>& l) {
    record("Play path=" + r.path + " device=" + fmt_device(r.device) +
               " volume=" + fmt_float(r.volume),
           l);
    settle(r.reply, l);
  }
  void handle(engine::PlayTest& r, std::unique_lock<std::mutex>& l) {
    record("PlayTest device=" + fmt_device(r.device), l);
    settle(r.reply, l);
  }
  void handle(engine::Stop& r, std::unique_lock<std::mutex>& l) {
    record("Stop id=" + r.instance_id, l);
  }
  void handle(engine::StopAll&, std::unique_lock<std::mutex>& l) { record("StopAll", l); }
  void handle(engine::SetVolume& r, std::unique_lock<std::mutex>& l) {
    record("SetVolume id=" + r.instance_id + " volume=" + fmt_float(r.volume), l);
  }
  void handle(engine::SetMaster& r, std::unique_lock<std::mutex>& l) {
    record("SetMaster volume=" + fmt_float(r.volume), l);
  }
  void handle(mixer::Configure& r, std::unique_lock<std::mutex>& l) {
    record("Configure mic=" + fmt_device(r.mic_device) + " virtual=" + fmt_device(r.virtual_device),
           l);
    settle(r.reply, l);
  }
  void handle(mixer::PlayMixed& r, std::unique_lock<std::mutex>& l) {
    record("PlayMixed path=" + r.path + " volume=" + fmt_float(r.volume), l);
    settle(r.reply, l);
  }
  void handle(mixer::PlayTestMixed& r, std::unique_lock<std::mutex>& l) {
    record("PlayTestMixed", l);
    settle(r.reply, l);
  }
  void handle(mixer::StopMixed&, std::unique_lock<std::mutex>& l) { record("StopMixed", l); }
  void handle(mixer::StreamFailed& f, std::unique_lock<std::mutex>& l) {
    record("StreamFailed stream=" + std::to_string(f.stream), l);
  }
  void handle(mixer::SetMicGain& r, std::unique_lock<std::mutex>& l) {
    record("SetMicGain gain=" + fmt_float(r.gain), l);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::deque<Reply> script_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace brimtala::testing
