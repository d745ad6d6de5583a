// The engine's cached output stream while nothing plays: gone from the server once its sound is
// over, back for the next sound, tracked or not, with "sound-finished" as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "monitor_recorder.h"
#include "support/audio_probe.h"
#include "support/eventually.h"

namespace brimtala::test {
namespace {

using namespace std::chrono;

constexpr double kSoundRms = 0.02;  // the fixtures play at 0.2
constexpr auto kWait = 5000ms;

const std::string kDevice = "Engine Idle " + std::to_string(::getpid());

#ifdef _WIN32
// Wine lists the endpoints once per process: this file's own sink is listed before any test. It
// is then kept for the whole run, since under Wine an endpoint whose sink was unloaded and loaded
// a second time was seen to be gone from the process's list.
std::unique_ptr<probe::ScratchSink> g_sink;
class ListAhead : public testing::Environment {
 public:
  void SetUp() override {
    Status s = probe::list_ahead({kDevice});
    ASSERT_TRUE(s.ok()) << s.error();
    auto sink = probe::ScratchSink::load({.description = kDevice});
    ASSERT_TRUE(sink.ok()) << sink.error();
    g_sink = std::move(sink).value();
  }
  void TearDown() override { g_sink.reset(); }
};
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#endif

struct WakeCase {
  const char* what;
  bool tracked;  // Play; else PlayTest, whose sink nobody tracks
};

class EngineIdle : public testing::TestWithParam<WakeCase> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    ASSERT_TRUE(g_sink) << "no sink of the run";
    sink_ = g_sink.get();
#else
    auto sink = probe::ScratchSink::load({.description = kDevice});
    ASSERT_TRUE(sink.ok()) << sink.error();
    owned_sink_ = std::move(sink).value();
    sink_ = owned_sink_.get();
#endif
    mon_ = std::make_unique<MonitorRecorder>(kDevice);
    ASSERT_TRUE(mon_->ok()) << mon_->error();
  }

  // The engine keeps its stream, but the server no longer has it.
  bool paused() const {
    return eventually([&] { return sink_->stream_count() == 0; });
  }

  // Starts the case's sound and gives its id when it has one.
  std::optional<std::string> start() {
    if (GetParam().tracked) {
      auto id = engine_.play(engine_fixture("short_1k.wav"), kDevice);
      EXPECT_TRUE(id.ok()) << id.error();
      return id.ok() ? std::optional(id.value()) : std::nullopt;
    }
    auto r = engine_.play_test(kDevice);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::nullopt;
  }

  // Declared first: the engine, and its stream on this sink, go before the sink does.
  std::unique_ptr<probe::ScratchSink> owned_sink_;
  probe::ScratchSink* sink_ = nullptr;
  std::unique_ptr<MonitorRecorder> mon_;
  EngineUnderTest engine_;
};

TEST_P(EngineIdle, PausedStreamPlaysTheNextSoundAtOnceAndReportsItsEnd) {
  auto first = engine_.play(engine_fixture("short_1k.wav"), kDevice);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait));
  ASSERT_TRUE(paused()) << "the stream still runs after its sound";

  const size_t from = mon_->frames();
  auto id = start();
  EXPECT_TRUE(mon_->wait_for_sound(from, kSoundRms, kWait).has_value()) << "not heard";
  if (id) {
    ASSERT_TRUE(engine_.emitter().wait_for_count(2, kWait));
  }
  EXPECT_TRUE(paused()) << "not paused again once the sound is over";
  engine_.settle();

  // Exactly one "sound-finished" for each tracked sound, none for the test sound.
  std::vector<nlohmann::json> expected{first.value()};
  if (id) expected.push_back(*id);
  std::vector<nlohmann::json> got;
  for (const auto& e : engine_.emitter().events()) {
    EXPECT_EQ(e.name, "sound-finished");
    got.push_back(e.payload);
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Sounds, EngineIdle,
                         testing::Values(WakeCase{"Play", true}, WakeCase{"PlayTest", false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brimtala::test
