/*
 * Parameterized checks of the engine's value rules: clamp_volume bounds, sink_volume clamping the
 * product of two factors, and the exact text stream_key makes from an optional device name.
 * identifier and number_name turn each case's text or numbers into gtest instance names, and
 * PrintTo gives each case a readable form in failure messages.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/engine_state.h"

using namespace brimtala;

namespace {

struct ClampCase {
  const char* what;
  float x, low, high, want;
};
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.what; }

// A test name from the words of a text: "not a number" gives NotANumber.
std::string identifier(std::string_view text) {
  std::string out;
  bool upper = true;
  for (char ch : text) {
    // Any character that is not a letter or digit is dropped and capitalises the next one, so
    // "above the sink bound, not 1.0" becomes AboveTheSinkBoundNot10.
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

// 0.8 gives 0_8 and -2 gives minus2: test names allow letters, digits and '_' only.
std::string number_name(float v) {
  char buf[32];
  // %g prints 0.8f as 0.8, not as its full double expansion; only '.' and '-' are replaced, so
  // values must print without an exponent.
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  std::string out;
  for (char ch : std::string(buf))
    out += ch == '.' ? "_" : ch == '-' ? "minus" : std::string(1, ch);
  return out;
}

class Clamp : public testing::TestWithParam<ClampCase> {};

TEST_P(Clamp, RaisesToLowThenLowersToHigh) {
  const auto& c = GetParam();
  EXPECT_FLOAT_EQ(clamp_volume(c.x, c.low, c.high), c.want) << c.what;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Instance names come from identifier(what), so two descriptions differing only in spaces or
// punctuation would collide.
INSTANTIATE_TEST_SUITE_P(
    Volumes, Clamp,
    testing::Values(ClampCase{"inside", 0.7f, 0.0f, 2.0f, 0.7f},
                    ClampCase{"at the top", 2.0f, 0.0f, 2.0f, 2.0f},
                    ClampCase{"above the sink bound, not 1.0", 3.0f, 0.0f, 2.0f, 2.0f},
                    ClampCase{"master above its bound", 2.0f, 0.0f, 1.5f, 1.5f},
                    ClampCase{"negative", -1.0f, 0.0f, 1.5f, 0.0f},
                    ClampCase{"positive infinity", kInf, 0.0f, 2.0f, 2.0f},
                    ClampCase{"negative infinity", -kInf, 0.0f, 2.0f, 0.0f},
                    ClampCase{"not a number goes to the bottom", kNaN, 0.0f, 1.5f, 0.0f}),
    [](const auto& info) { return identifier(info.param.what); });

struct SinkVolumeCase {
  float instance, master, want;
};
void PrintTo(const SinkVolumeCase& c, std::ostream* os) {
  *os << c.instance << " x " << c.master << " gives " << c.want;
}

class SinkVolume : public testing::TestWithParam<SinkVolumeCase> {};

// The product is clamped, not each factor: 3.0 × 0.5 is 1.5 even though 3.0 alone is over 2.0.
TEST_P(SinkVolume, ClampsTheProductToTwo) {
  const auto& c = GetParam();
  EXPECT_FLOAT_EQ(sink_volume(c.instance, c.master), c.want) << c.instance << " x " << c.master;
}

// Names join the two factors with "x", such as minus2x0_8; -2.0 × 0.8 is -1.6 and is raised to
// 0.0, and 2.0 × 1.5 is 3.0 and is lowered to 2.0.
INSTANTIATE_TEST_SUITE_P(
    Products, SinkVolume,
    testing::Values(SinkVolumeCase{1.0f, 0.8f, 0.8f}, SinkVolumeCase{3.0f, 0.8f, 2.0f},
                    SinkVolumeCase{3.0f, 0.5f, 1.5f}, SinkVolumeCase{2.0f, 1.5f, 2.0f},
                    SinkVolumeCase{-2.0f, 0.8f, 0.0f}, SinkVolumeCase{0.5f, 0.0f, 0.0f}),
    [](const auto& info) {
      return number_name(info.param.instance) + "x" + number_name(info.param.master);
    });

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
  // Pins the default key's length as well as its text, so a key with a different length fails here
  // too.
  EXPECT_EQ(stream_key(std::nullopt).size(), 11u);
}

}  // namespace
