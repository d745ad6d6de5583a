// The hotkey layer over RegisterHotKey: registrations are the system's (another thread's hold
// refuses ours, ours refuses another's, a released or destroyed one is free again), and presses
// typed on the X display reach the plugin's handler on the event-loop thread.
#include <windows.h>
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/framework/core.h"
#include "platform/framework/framework.h"
#include "platform/plugins/global_shortcut.h"
#include "platform/plugins/hotkey_grabber.h"
#include "wine_test_support.h"

using namespace brimtala;
using namespace brimtala::plugins;
using namespace brimtala::testing_wine;

namespace {

// A registration of another thread (as another program's would be), held until destroyed.
class OtherHolder {
 public:
  OtherHolder(UINT mods, UINT vk) {
    std::atomic<int> state{0};
    thread_ = std::thread([&, mods, vk] {
      thread_id_ = ::GetCurrentThreadId();
      MSG msg;
      ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // a queue to be told to stop through
      const bool ok = ::RegisterHotKey(nullptr, 1, mods, vk);
      error_ = ok ? 0 : ::GetLastError();
      state = 1;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
      if (ok) ::UnregisterHotKey(nullptr, 1);
    });
    while (state.load() == 0) std::this_thread::yield();
  }
  ~OtherHolder() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DWORD error() const { return error_; }

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  DWORD error_ = 0;
};

// What another program registering the combination now would get: 0 or the system's error.
DWORD register_elsewhere(UINT mods, UINT vk) { return OtherHolder(mods, vk).error(); }

TEST(WinHotkeys, RegistrationsAreTheSystemsAndAReleasedOneIsFreeAgain) {
  const ParsedShortcut s = parse_shortcut("Ctrl+Alt+F7").value();
  const UINT mods = MOD_CONTROL | MOD_ALT, vk = VK_F7;
  HotkeyGrabber grabber([](const ParsedShortcut&, ShortcutState) {}, [](std::function<void()>) {});
  {
    OtherHolder other(mods, vk);
    ASSERT_EQ(other.error(), 0u);
    auto r = grabber.grab(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Ctrl+Alt+F7 is already registered by another program");
    EXPECT_FALSE(grabber.holds(s));
  }
  ASSERT_TRUE(grabber.grab(s).ok());
  EXPECT_TRUE(grabber.holds(s));
  EXPECT_EQ(register_elsewhere(mods, vk), DWORD(ERROR_HOTKEY_ALREADY_REGISTERED));
  // The registration ignores the repeat flag: the same keys with it are the same combination.
  EXPECT_EQ(register_elsewhere(mods | MOD_NOREPEAT, vk), DWORD(ERROR_HOTKEY_ALREADY_REGISTERED));
  auto again = grabber.grab(s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Ctrl+Alt+F7 is already registered");
  // Other modifiers are another combination.
  EXPECT_EQ(register_elsewhere(MOD_CONTROL, vk), 0u);

  ASSERT_TRUE(grabber.ungrab(s).ok());
  EXPECT_FALSE(grabber.holds(s));
  EXPECT_EQ(register_elsewhere(mods, vk), 0u);
  auto not_held = grabber.ungrab(s);
  ASSERT_FALSE(not_held.ok());
  EXPECT_EQ(not_held.error(), "Ctrl+Alt+F7 is not registered");
}

TEST(WinHotkeys, DestroyingTheGrabberReleasesEverything) {
  const char* texts[] = {"Ctrl+Shift+F8", "Alt+Shift+KeyQ", "Super+Digit9"};
  const std::pair<UINT, UINT> keys[] = {
      {MOD_CONTROL | MOD_SHIFT, VK_F8}, {MOD_ALT | MOD_SHIFT, 'Q'}, {MOD_WIN, '9'}};
  {
    HotkeyGrabber grabber([](const ParsedShortcut&, ShortcutState) {},
                          [](std::function<void()>) {});
    for (const char* t : texts) ASSERT_TRUE(grabber.grab(parse_shortcut(t).value()).ok()) << t;
    for (const auto& [mods, vk] : keys)
      EXPECT_EQ(register_elsewhere(mods, vk), DWORD(ERROR_HOTKEY_ALREADY_REGISTERED));
  }
  for (const auto& [mods, vk] : keys) EXPECT_EQ(register_elsewhere(mods, vk), 0u);
}

// The page's register call is all or none on Windows too.
TEST(WinHotkeys, APageRegistrationWithARefusedCombinationLeavesNothingRegistered) {
  OtherHolder other(MOD_CONTROL | MOD_SHIFT, VK_F9);
  ASSERT_EQ(other.error(), 0u);
  GlobalShortcutPlugin plugin(
      [](const framework::AppHandle&, const ParsedShortcut&, ShortcutState) {});
  std::optional<Result<framework::Json>> got;
  framework::Invoke call{"plugin:global-shortcut|register",
                         {{"shortcuts", {"Ctrl+Shift+F10", "Ctrl+Shift+F9"}}},
                         framework::Responder([&](Result<framework::Json> r) { got = r; }),
                         "main",
                         true};
  plugin.handle("register", call, framework::AppHandle{});
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "Ctrl+Shift+F9 is already registered by another program");
  EXPECT_FALSE(plugin.is_registered(parse_shortcut("Ctrl+Shift+F10").value()));
  EXPECT_EQ(register_elsewhere(MOD_CONTROL | MOD_SHIFT, VK_F10), 0u);
}

constexpr const wchar_t* kFocusTitle = L"brimtala hotkey test window";

LRESULT CALLBACK plain_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  return ::DefWindowProcW(h, m, w, l);
}

// A visible window of the loop thread: WM_HOTKEY comes only while a Wine window has the X focus.
HWND open_focus_window() {
  WNDCLASSW c{};
  c.lpfnWndProc = plain_proc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = L"BrimtalaHotkeyTest";
  ::RegisterClassW(&c);
  return ::CreateWindowW(c.lpszClassName, kFocusTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                         320, 200, nullptr, nullptr, c.hInstance, nullptr);
}

struct Press {
  std::string text;
  bool on_loop_thread;
  bool pressed;
  bool operator==(const Press&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Press& p) {
  return o << p.text << (p.on_loop_thread ? "" : " (off the loop)") << (p.pressed ? "" : " up");
}

TEST(WinHotkeysOnTheDesktop, TypedCombinationsReachTheHandlerOnTheLoopThread) {
  REQUIRE_WINE_DESKTOP();
  // Registered text, what xdotool types. An unregistered combination in front must report
  // nothing, and each press reports once.
  const std::pair<std::string, std::string> cases[] = {
      {"Ctrl+Shift+KeyA", "ctrl+shift+a"},  {"Alt+Digit1", "alt+1"},
      {"Ctrl+ArrowUp", "ctrl+Up"},          {"Shift+F5", "shift+F5"},
      {"Ctrl+Alt+Slash", "ctrl+alt+slash"}, {"Super+KeyK", "super+k"},
  };
  TempFolder tmp;
  std::vector<Press> got;
  std::string setup_error;
  DWORD loop_thread = 0;
  std::optional<UnixCommand> typist;
  std::string keys = "ctrl+shift+b";
  std::vector<Press> want;
  for (const auto& [text, typed] : cases) {
    keys += " " + typed;
    want.push_back({text, true, true});
  }
  auto plugin = std::make_unique<GlobalShortcutPlugin>(
      [&](const framework::AppHandle&, const ParsedShortcut& s, ShortcutState st) {
        got.push_back({format_shortcut(s), ::GetCurrentThreadId() == loop_thread,
                       st == ShortcutState::Pressed});
        if (got.size() == want.size())
          for (HWND w = ::FindWindowW(nullptr, nullptr); w; w = ::GetWindow(w, GW_HWNDNEXT))
            if (::GetWindowThreadProcessId(w, nullptr) == loop_thread && ::IsWindowVisible(w))
              ::PostMessageW(w, WM_CLOSE, 0, 0);
      });
  auto built = framework::Builder()
                   .plugin(std::move(plugin))
                   .setup([&](const framework::AppHandle& app) {
                     loop_thread = ::GetCurrentThreadId();
                     auto* p = app.plugin<GlobalShortcutPlugin>();
                     for (const auto& [text, typed] : cases)
                       if (auto r = p->register_shortcut(parse_shortcut(text).value()); !r)
                         setup_error += r.error() + "; ";
                     if (!open_focus_window()) setup_error += "no focus window; ";
                     // The X focus first, confirmed by the server, then the keys through the
                     // server's keyboard (XTEST), as a user types them.
                     typist.emplace(
                         "xdotool search --sync --name '^brimtala hotkey test window$' "
                         "windowfocus --sync %1 && xdotool key --delay 50 " +
                             keys,
                         tmp);
                     // Should a press be lost, the run still ends and the checks below tell.
                     app.core()->main_thread()->post_after(30'000, [] { ::PostQuitMessage(0); });
                     return ok();
                   })
                   .build(config::generate_context(config::embedded_assets()));
  ASSERT_TRUE(built.ok()) << built.error();
  framework::App app = std::move(built).value();
  app.run();
  ASSERT_TRUE(setup_error.empty()) << setup_error;
  ASSERT_TRUE(typist.has_value());
  EXPECT_EQ(typist->wait(), 0) << "xdotool failed";
  EXPECT_EQ(got, want);
}

// The page names keys by position, as KeyboardEvent.code does: on AZERTY the key where QWERTY
// has Q gives 'A', so a hotkey recorded on it is registered as 'A', and the position's US key stays
// free. Wine reads the X server's keymap once, when a process starts: the registrations are made
// by a process of this suite started under a French keymap (the case below).
TEST(WinHotkeysOnTheDesktop, KeysAreRegisteredByTheirPositionInTheLayoutOn) {
  REQUIRE_WINE_DESKTOP();
  TempFolder tmp;
  // xkbcomp takes a name with a colon for a display's: the folder without Wine's "c:" link.
  const std::string saved = "\"$(readlink -f '" + unix_path(tmp.path()) + "')/keymap.xkb\"";
  ASSERT_EQ(UnixCommand("xkbcomp -xkb \"$DISPLAY\" " + saved + " && setxkbmap fr", tmp).wait(), 0);
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = quote_argument(self) +
                      L" --gtest_brief=1 --gtest_also_run_disabled_tests"
                      L" --gtest_filter=WinHotkeysInAFrenchLayout.*";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const bool started =
      ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  DWORD code = 1;
  if (started) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  EXPECT_EQ(UnixCommand("xkbcomp " + saved + " \"$DISPLAY\"", tmp).wait(), 0)
      << "the keymap was not put back";
  ASSERT_TRUE(started) << ::GetLastError();
  EXPECT_EQ(code, 0u) << "the registrations under a French keymap failed (above)";
}

// Started by the case above, under a French keymap.
TEST(WinHotkeysInAFrenchLayout, DISABLED_EachKeyIsRegisteredAsThePositionsKeyThere) {
  const struct {
    const char* text;
    UINT vk;     // what the key gives on AZERTY
    UINT us_vk;  // what it gives on QWERTY
  } cases[] = {
      {"Ctrl+KeyQ", 'A', 'Q'},
      {"Ctrl+KeyA", 'Q', 'A'},
      {"Ctrl+KeyW", 'Z', 'W'},
      {"Ctrl+KeyZ", 'W', 'Z'},
      {"Ctrl+Semicolon", 'M', VK_OEM_1},
      // Not a position: the same key in every layout.
      {"Ctrl+F7", VK_F7, VK_F7},
  };
  HotkeyGrabber grabber([](const ParsedShortcut&, ShortcutState) {}, [](std::function<void()>) {});
  for (const auto& c : cases) {
    const ParsedShortcut s = parse_shortcut(c.text).value();
    ASSERT_TRUE(grabber.grab(s).ok()) << c.text;
    EXPECT_EQ(register_elsewhere(MOD_CONTROL, c.vk), DWORD(ERROR_HOTKEY_ALREADY_REGISTERED))
        << c.text;
    if (c.us_vk != c.vk) {
      EXPECT_EQ(register_elsewhere(MOD_CONTROL, c.us_vk), 0u) << c.text;
    }
    ASSERT_TRUE(grabber.ungrab(s).ok()) << c.text;
  }
}

}  // namespace
