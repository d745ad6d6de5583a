// Drives a real engine_thread through its channel, records what it emits, and reaches the test
// desktop's sound server (extra devices, stderr of the process).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/framework/emitter.h"
#include "platform/result.h"
#include "platform/sync/channel.h"
#include "support/stderr_capture.h"

namespace brimtala::test {

using namespace std::chrono_literals;

struct Emitted {
  std::string name;
  nlohmann::json payload;
  std::chrono::steady_clock::time_point at;
};

// Thread-safe; every emit is recorded, also those it is told to fail.
class RecordingEmitter : public framework::EventEmitter {
 public:
  Status emit(const std::string& event, const nlohmann::json& payload) const override;

  std::vector<Emitted> events() const;
  // Waits until at least `n` events were emitted.
  bool wait_for_count(size_t n, std::chrono::milliseconds deadline) const;
  void fail_emits(bool fail);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Emitted> events_;
  bool fail_ = false;
};

// Where the fixture files are (BRIMTALA_FIXTURES, BRIMTALA_ENGINE_FIXTURES).
std::string fixture(const std::string& name);
std::string engine_fixture(const std::string& name);

// One engine thread; destruction closes the channel and joins it.
class EngineUnderTest {
 public:
  EngineUnderTest();
  ~EngineUnderTest();

  RecordingEmitter& emitter() { return *emitter_; }

  // Answers arrive within a generous deadline; a missing answer is a test failure, not a hang.
  Result<std::string> play(const std::string& path, std::optional<std::string> device,
                           float volume = 1.0f);
  Status play_test(std::optional<std::string> device);
  std::vector<std::string> output_devices();
  void stop(const std::string& id);
  void stop_all();
  void set_volume(const std::string& id, float volume);
  void set_master(float volume);
  // Every sweep that follows the requests sent so far has run once this returns: the answer of a
  // request comes before its sweep, so it takes two answered requests.
  void settle();
  // Sends a request without waiting and drops its reply receiver first.
  void play_unanswered(const std::string& path, std::optional<std::string> device,
                       float volume = 1.0f);

  // Closes the channel; true when the thread ends within the deadline.
  bool shut_down(std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<RecordingEmitter> emitter_;
  std::optional<sync::Sender<EngineCommand>> tx_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace brimtala::test
