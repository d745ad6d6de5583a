// From a key press at the X server (XTest, from a second connection, as a keyboard would) to the
// hotkey handler on the event loop: what the hotkey layer adds before a sound can start.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>

#include "platform/plugins/hotkey_grabber.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace brimtala::plugins {
namespace {

void BM_PressToHandler(benchmark::State& state) {
  Display* keyboard = XOpenDisplay(nullptr);
  if (!keyboard) return state.SkipWithError("no X display");
  int presses = 0, releases = 0;
  HotkeyGrabber grabber([&](const ParsedShortcut&, ShortcutState st) {
    (st == ShortcutState::Pressed ? presses : releases)++;
  });
  // Runs the event loop until `done`; false after a few seconds without it.
  auto wait = [](const auto& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done())
      if (!g_main_context_iteration(nullptr, FALSE) && std::chrono::steady_clock::now() > end)
        return false;
    return true;
  };
  const ParsedShortcut s = parse_shortcut("Ctrl+Shift+F9").value();
  if (!grabber.grab(s).ok()) return state.SkipWithError("grab refused");
  const KeyCode ctrl = XKeysymToKeycode(keyboard, 0xffe3), shift = XKeysymToKeycode(keyboard, 0xffe1);
  for (auto _ : state) {
    XTestFakeKeyEvent(keyboard, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, shift, True, CurrentTime);
    XSync(keyboard, False);
    const int before = presses;
    auto t0 = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(keyboard, s.key_code, True, CurrentTime);
    XFlush(keyboard);
    if (!wait([&] { return presses != before; })) return state.SkipWithError("no press came");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    XTestFakeKeyEvent(keyboard, s.key_code, False, CurrentTime);
    XTestFakeKeyEvent(keyboard, shift, False, CurrentTime);
    XTestFakeKeyEvent(keyboard, ctrl, False, CurrentTime);
    XSync(keyboard, False);
    // A press while the last release is unseen would count as auto-repeat.
    if (!wait([&] { return releases == presses; })) return state.SkipWithError("no release came");
  }
  XCloseDisplay(keyboard);
}
BENCHMARK(BM_PressToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
}  // namespace brimtala::plugins

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
