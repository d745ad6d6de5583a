// Shared by the tests that need the test desktop's X server: GTK set up once, the event loop
// pumped until a condition holds, and xdotool runs.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace brimtala::testing_x11 {

inline bool& gtk_ready() {
  static bool ready = false;
  return ready;
}

// For main(): GTK opens DISPLAY when there is one; tests without one skip.
inline void init_gtk(int* argc, char*** argv) { gtk_ready() = gtk_init_check(argc, argv); }

#define REQUIRE_DISPLAY()                                                      \
  do {                                                                         \
    if (!::brimtala::testing_x11::gtk_ready()) {                               \
      if (std::getenv("BRIMTALA_TEST_DESKTOP"))                                \
        FAIL() << "the test desktop has no usable X display";                  \
      GTEST_SKIP() << "no X display (run inside scripts/test-desktop)";        \
    }                                                                          \
  } while (0)

// Runs the event loop until `done` holds or the (generous) deadline passes; true when it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the event loop for a while, for checks that something does NOT happen.
inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

inline int sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline void xdotool(const std::string& args) {
  ASSERT_EQ(sh("xdotool " + args), 0) << "xdotool " << args;
}

}  // namespace brimtala::testing_x11
