/*
 * Runs the real engine_thread on its own thread, fed by a command channel whose only sender the
 * harness keeps, and records every event it emits. Requests that need an answer carry a oneshot
 * reply sender and wait on the receiver through await_reply; the other commands are sent and not
 * awaited. Dropping that sender, in the destructor or in shut_down, closes the channel.
 */
#include "engine_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/sync/oneshot.h"
#include "support/await_reply.h"

namespace brimtala::test {

using namespace std::chrono;

// The event is recorded and fail_ is read in one locked step, and waiters are notified before any
// failure is returned, so events and wait_for_count still see a failed emit.
Status RecordingEmitter::emit(const std::string& event, const nlohmann::json& payload) const {
  bool fail;
  {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload, steady_clock::now()});
    fail = fail_;
  }
  cv_.notify_all();
  if (fail) return Err{"the page is gone"};
  return ok();
}

std::vector<Emitted> RecordingEmitter::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Returns false when the deadline passes with fewer than n events; the predicate also absorbs
// spurious wake-ups.
bool RecordingEmitter::wait_for_count(size_t n, milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return events_.size() >= n; });
}

void RecordingEmitter::fail_emits(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

// An empty variable counts as unset, so the compiled-in default applies.
static std::string env_dir(const char* var, const char* fallback) {
  const char* d = std::getenv(var);
  return d && *d ? d : fallback;
}

std::string fixture(const std::string& name) {
  return env_dir("BRIMTALA_FIXTURES", BRIMTALA_FIXTURES_DEFAULT) + "/" + name;
}
std::string engine_fixture(const std::string& name) {
  return env_dir("BRIMTALA_ENGINE_FIXTURES", BRIMTALA_ENGINE_FIXTURES_DEFAULT) + "/" + name;
}

EngineUnderTest::EngineUnderTest()
    : emitter_(std::make_shared<RecordingEmitter>()),
      ended_(std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = sync::channel<EngineCommand>();
  tx_.emplace(std::move(tx));
  // The thread holds its own references to the emitter and the flag, and it sets ended only after
  // engine_thread returns.
  thread_ = std::thread([app = emitter_, rx = std::move(rx), ended = ended_]() mutable {
    engine_thread(std::move(app), std::move(rx));
    *ended = true;
  });
}

// The sender is dropped first, so the engine sees its channel closed before the join waits on the
// thread.
EngineUnderTest::~EngineUnderTest() {
  tx_.reset();
  if (thread_.joinable()) thread_.join();
}

namespace {
template <class T>
Result<T> await(sync::ReplyReceiver<T> rx) {
  return await_reply(std::move(rx), "the engine");
}
}  // namespace

Result<std::string> EngineUnderTest::play(const std::string& path,
                                          std::optional<std::string> device, float volume) {
  auto [reply, rx] = sync::oneshot<Result<std::string>>();
  EXPECT_TRUE(tx_->send(engine::Play{path, std::move(device), volume, std::move(reply)}).ok());
  // The results are nested: an outer error means no answer came and becomes an Err with that text,
  // while an inner error is the engine's own answer and is returned as it is.
  auto r = await(std::move(rx));
  if (!r) return Err{r.error()};
  return std::move(r).value();
}

Status EngineUnderTest::play_test(std::optional<std::string> device) {
  auto [reply, rx] = sync::oneshot<Status>();
  EXPECT_TRUE(tx_->send(engine::PlayTest{std::move(device), std::move(reply)}).ok());
  auto r = await(std::move(rx));
  if (!r) return Err{r.error()};
  return std::move(r).value();
}

std::vector<std::string> EngineUnderTest::output_devices() {
  auto [reply, rx] = sync::oneshot<std::vector<std::string>>();
  EXPECT_TRUE(tx_->send(engine::GetOutputDevices{std::move(reply)}).ok());
  auto r = await(std::move(rx));
  if (!r) return {};
  return std::move(r).value();
}

void EngineUnderTest::stop(const std::string& id) { EXPECT_TRUE(tx_->send(engine::Stop{id}).ok()); }
void EngineUnderTest::stop_all() { EXPECT_TRUE(tx_->send(engine::StopAll{}).ok()); }
void EngineUnderTest::set_volume(const std::string& id, float volume) {
  EXPECT_TRUE(tx_->send(engine::SetVolume{id, volume}).ok());
}
void EngineUnderTest::set_master(float volume) {
  EXPECT_TRUE(tx_->send(engine::SetMaster{volume}).ok());
}

void EngineUnderTest::settle() {
  output_devices();
  output_devices();
}

void EngineUnderTest::play_unanswered(const std::string& path, std::optional<std::string> device,
                                      float volume) {
  auto [reply, rx] = sync::oneshot<Result<std::string>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx_->send(engine::Play{path, std::move(device), volume, std::move(reply)}).ok());
}

bool EngineUnderTest::shut_down(milliseconds deadline) {
  tx_.reset();
  auto until = steady_clock::now() + deadline;
  // Polls every 5 ms because join cannot time out. On false the thread stays joinable, and the
  // destructor joins it later.
  while (!*ended_) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  thread_.join();
  return true;
}

}  // namespace brimtala::test
