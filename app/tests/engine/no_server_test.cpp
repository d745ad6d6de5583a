// The engine when the sound server cannot be reached (run with PULSE_SERVER naming no server).
#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine_harness.h"

namespace brimtala::test {
namespace {

TEST(EngineWithoutServer, ListingGivesNoNamesAndPlayGivesTheBackendText) {
  EngineUnderTest engine;
  EXPECT_TRUE(engine.output_devices().empty());

  const std::string backend = "A backend-specific error has occurred: ";
  for (const char* name : {"Speakers", ""}) {
    auto r = engine.play("/nonexistent.mp3", std::string(name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(backend, 0), 0u) << r.error();
    auto t = engine.play_test(std::string(name));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().rfind(backend, 0), 0u) << t.error();
  }
  // The default device fails too, with whatever text the playback layer gives.
  auto d = engine.play("/nonexistent.mp3", std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(d.error().empty());
}

TEST(EngineWithoutServer, FailuresLeaveTheCacheEmpty) {
  EngineState state;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(output_stream_for(state, std::nullopt).ok());
    EXPECT_FALSE(output_stream_for(state, std::string("Speakers")).ok());
    EXPECT_TRUE(state.streams.empty());
  }
}

}  // namespace
}  // namespace brimtala::test
