// get_input_devices against the test desktop's PulseAudio: capture endpoints only, in the
// server's order, and an empty list rather than an error when nothing can be listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/commands.h"

namespace brimtala {
namespace {

bool on_test_desktop() { return std::getenv("BRIMTALA_TEST_DESKTOP") != nullptr; }

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(InputDevices, ListsCaptureEndpointsOnly) {
  if (!on_test_desktop()) GTEST_SKIP() << "needs scripts/test-desktop";
  std::vector<std::string> names = get_input_devices();
  EXPECT_TRUE(contains(names, "Sine source at 440 Hz"));
  EXPECT_TRUE(contains(names, "Monitor of Speakers"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Monitor of CABLE Input"), 2);
  for (const char* sink : {"Speakers", "Headphones", "CABLE Input", "Studio S32"})
    EXPECT_FALSE(contains(names, sink)) << sink;
}

TEST(InputDevices, NoServerAnswersAnEmptyList) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's sound driver takes its server from the environment Wine started with "
                  "and lists the endpoints once per process: no server can be taken away here";
#else
  // A server address that nothing listens on: the listing fails, the command does not.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/brimtala-no-server", 1);
  EXPECT_TRUE(get_input_devices().empty());
#endif
}

}  // namespace
}  // namespace brimtala
