#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/engine_state.h"

using namespace brimtala;

namespace {

struct ClampCase {
  const char* what;
  float x, low, high, want;
};

class Clamp : public testing::TestWithParam<ClampCase> {};

TEST_P(Clamp, RaisesToLowThenLowersToHigh) {
  const auto& c = GetParam();
  EXPECT_FLOAT_EQ(clamp_volume(c.x, c.low, c.high), c.want) << c.what;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Volumes, Clamp,
    testing::Values(ClampCase{"inside", 0.7f, 0.0f, 2.0f, 0.7f},
                    ClampCase{"at the top", 2.0f, 0.0f, 2.0f, 2.0f},
                    ClampCase{"above the sink bound, not 1.0", 3.0f, 0.0f, 2.0f, 2.0f},
                    ClampCase{"master above its bound", 2.0f, 0.0f, 1.5f, 1.5f},
                    ClampCase{"negative", -1.0f, 0.0f, 1.5f, 0.0f},
                    ClampCase{"positive infinity", kInf, 0.0f, 2.0f, 2.0f},
                    ClampCase{"negative infinity", -kInf, 0.0f, 2.0f, 0.0f},
                    ClampCase{"not a number goes to the bottom", kNaN, 0.0f, 1.5f, 0.0f}));

struct SinkVolumeCase {
  float instance, master, want;
};

class SinkVolume : public testing::TestWithParam<SinkVolumeCase> {};

// The product is clamped, not each factor: 3.0 × 0.5 is 1.5 even though 3.0 alone is over 2.0.
TEST_P(SinkVolume, ClampsTheProductToTwo) {
  const auto& c = GetParam();
  EXPECT_FLOAT_EQ(sink_volume(c.instance, c.master), c.want) << c.instance << " x " << c.master;
}

INSTANTIATE_TEST_SUITE_P(
    Products, SinkVolume,
    testing::Values(SinkVolumeCase{1.0f, 0.8f, 0.8f}, SinkVolumeCase{3.0f, 0.8f, 2.0f},
                    SinkVolumeCase{3.0f, 0.5f, 1.5f}, SinkVolumeCase{2.0f, 1.5f, 2.0f},
                    SinkVolumeCase{-2.0f, 0.8f, 0.0f}, SinkVolumeCase{0.5f, 0.0f, 0.0f}));

TEST(StreamKey, IsTheNameExactlyOrTheDefaultKey) {
  struct Case {
    std::optional<std::string> device;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "__default__"},
      {"Headphones", "Headphones"},
      {"headphones", "headphones"},      // case kept: a different key
      {" Headphones ", " Headphones "},  // nothing trimmed
      {"", ""},                          // an empty name is a name, not the default
      {"__default__", "__default__"},    // shares the default entry
      {"Наушники", "Наушники"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_key(c.device), c.want);
  EXPECT_EQ(stream_key(std::nullopt).size(), 11u);
}

}  // namespace
