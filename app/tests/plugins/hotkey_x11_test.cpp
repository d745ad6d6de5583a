// The X11 grabber on the test desktop's real X server, keys typed with xdotool (XTest).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plugins/hotkey_grabber.h"
#include "x11_test_support.h"

// After gtest: Xlib's macros (None, Status, Bool) would break it.
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#undef Status

using namespace brimtala;
using namespace brimtala::plugins;
using namespace brimtala::testing_x11;

namespace {

struct Report {
  ParsedShortcut shortcut;
  ShortcutState state;
  bool operator==(const Report&) const = default;
};

ParsedShortcut parsed(const std::string& text) {
  auto r = parse_shortcut(text);
  if (!r) ADD_FAILURE() << text << ": " << r.error();
  return r ? r.value() : ParsedShortcut{};
}

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DISPLAY(); }
  void TearDown() override {
    grabber.reset();
    // Leave no key down for the next test.
    sh("xdotool keyup ctrl shift alt super a b g k F9");
  }
  size_t presses_of(const ParsedShortcut& s) const {
    size_t n = 0;
    for (const auto& r : reports) n += r.shortcut == s && r.state == ShortcutState::Pressed;
    return n;
  }
  std::vector<Report> reports;
  std::unique_ptr<HotkeyGrabber> grabber =
      std::make_unique<HotkeyGrabber>([this](const ParsedShortcut& s, ShortcutState st) {
        reports.push_back({s, st});
      });
};

TEST_F(X11Hotkeys, APressAndItsReleaseAreReportedOnceWhateverTheLockKeys) {
  const auto s = parsed("Ctrl+Shift+KeyA");
  ASSERT_TRUE(grabber->grab(s).ok());
  struct Case {
    const char* name;
    const char* lock_key;  // toggled on before, off after
  } cases[] = {{"no lock", nullptr}, {"NumLock on", "Num_Lock"}, {"CapsLock on", "Caps_Lock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    if (c.lock_key) xdotool(std::string("key ") + c.lock_key);
    xdotool("key ctrl+shift+a");
    EXPECT_TRUE(pump_until([&] { return reports.size() >= 2; }));
    if (c.lock_key) xdotool(std::string("key ") + c.lock_key);
    // The registered value itself comes back, so it compares equal to a binding's.
    const std::vector<Report> want = {{s, ShortcutState::Pressed}, {s, ShortcutState::Released}};
    EXPECT_EQ(reports, want);
  }
}

TEST_F(X11Hotkeys, OtherCombinationsOfTheKeyAreNotReported) {
  const auto s = parsed("Ctrl+Shift+KeyA");
  ASSERT_TRUE(grabber->grab(s).ok());
  xdotool("key ctrl+a shift+a a ctrl+alt+shift+a ctrl+shift+b");
  // X delivers in order: once the real combination has arrived, the others were seen too.
  xdotool("key ctrl+shift+a");
  ASSERT_TRUE(pump_until([&] { return reports.size() >= 2; }));
  pump_for(std::chrono::milliseconds(100));
  const std::vector<Report> want = {{s, ShortcutState::Pressed}, {s, ShortcutState::Released}};
  EXPECT_EQ(reports, want);
}

TEST_F(X11Hotkeys, AHeldKeyIsOnePressThoughTheServerRepeatsIt) {
  const auto s = parsed("Ctrl+Shift+KeyA");
  // Count what the server sends before the grabber sees it, to know that it did repeat.
  int raw_presses = 0;
  auto count = [](GdkXEvent* xe, GdkEvent*, gpointer data) -> GdkFilterReturn {
    auto* e = static_cast<XEvent*>(xe);
    if (e->type == KeyPress && e->xkey.keycode == 38) ++*static_cast<int*>(data);
    return GDK_FILTER_CONTINUE;
  };
  GdkWindow* root = gdk_get_default_root_window();
  // Filters run in the order added: remove the grabber's and add it back behind ours.
  grabber.reset();
  gdk_window_add_filter(root, count, &raw_presses);
  grabber = std::make_unique<HotkeyGrabber>([this](const ParsedShortcut& p, ShortcutState st) {
    reports.push_back({p, st});
  });
  ASSERT_TRUE(grabber->grab(s).ok());

  Display* dpy = gdk_x11_get_default_xdisplay();
  XKeyboardControl kc{};
  kc.auto_repeat_mode = AutoRepeatModeOn;
  XChangeKeyboardControl(dpy, KBAutoRepeatMode, &kc);
  XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, 100, 20);
  XSync(dpy, False);

  // Repeats by the server's timer while held, and XTest presses of a key already down.
  xdotool("keydown ctrl+shift+a sleep 0.6 keydown a keydown a sleep 0.1 keyup a keyup ctrl+shift");
  EXPECT_TRUE(pump_until([&] { return reports.size() >= 2; }));
  pump_for(std::chrono::milliseconds(100));
  gdk_window_remove_filter(root, count, &raw_presses);

  EXPECT_GT(raw_presses, 1) << "the server did not repeat the key; the check shows nothing";
  const std::vector<Report> want = {{s, ShortcutState::Pressed}, {s, ShortcutState::Released}};
  EXPECT_EQ(reports, want);
}

TEST_F(X11Hotkeys, RefusalsLeaveTheGrabsAsTheyWere) {
  const auto held = parsed("Ctrl+Shift+KeyA");
  const auto never = parsed("Alt+KeyB");
  ASSERT_TRUE(grabber->grab(held).ok());

  auto again = grabber->grab(parsed("Shift+Ctrl+KeyA"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Ctrl+Shift+KeyA is already registered");

  auto not_held = grabber->ungrab(never);
  ASSERT_FALSE(not_held.ok());
  EXPECT_EQ(not_held.error(), "Alt+KeyB is not registered");

  EXPECT_TRUE(grabber->holds(held));
  EXPECT_FALSE(grabber->holds(never));
  xdotool("key ctrl+shift+a");
  EXPECT_TRUE(pump_until([&] { return presses_of(held) == 1; }));
}

TEST_F(X11Hotkeys, CombinationsTheServerKeepsForItselfAreRefused) {
  // Ctrl+Alt+F9 switches virtual terminals in the usual keymap, so no program ever sees it.
  const auto vt = parsed("Ctrl+Alt+F9");
  auto r = grabber->grab(vt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Ctrl+Alt+F9 is reserved by the X server (it switches virtual terminals or controls "
            "the server) and never reaches programs");
  EXPECT_FALSE(grabber->holds(vt));
  // The same key with other modifiers is an ordinary hotkey.
  const auto plain = parsed("Ctrl+Shift+F9");
  ASSERT_TRUE(grabber->grab(plain).ok());
  xdotool("key ctrl+shift+F9");
  EXPECT_TRUE(pump_until([&] { return presses_of(plain) == 1; }));
}

TEST_F(X11Hotkeys, AnUngrabbedCombinationIsNoLongerReported) {
  const auto gone = parsed("Ctrl+Shift+KeyA");
  const auto kept = parsed("Ctrl+Shift+KeyB");
  ASSERT_TRUE(grabber->grab(gone).ok());
  ASSERT_TRUE(grabber->grab(kept).ok());
  ASSERT_TRUE(grabber->ungrab(gone).ok());
  EXPECT_FALSE(grabber->holds(gone));
  auto twice = grabber->ungrab(gone);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Ctrl+Shift+KeyA is not registered");

  xdotool("key ctrl+shift+a ctrl+shift+b");
  ASSERT_TRUE(pump_until([&] { return presses_of(kept) == 1; }));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(presses_of(gone), 0u);
  // Freed for others, too: the grab can be taken again.
  EXPECT_TRUE(grabber->grab(gone).ok());
}

// Another X client: the same thing another running program (or a second copy of this one) is.
class OtherClient {
 public:
  OtherClient() : dpy_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // The X error of the grab, 0 when it was granted.
  int grab(unsigned key_code, unsigned mods) {
    static int last_error;
    last_error = 0;
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
      last_error = e->error_code;
      return 0;
    });
    XGrabKey(dpy_, int(key_code), mods, DefaultRootWindow(dpy_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(dpy_, False);
    XSetErrorHandler(old);
    return last_error;
  }
  bool open() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
};

TEST_F(X11Hotkeys, AnotherProgramsGrabIsRefusedAndNothingOfOursStays) {
  const auto s = parsed("Ctrl+Alt+KeyG");
  OtherClient other;
  ASSERT_TRUE(other.open());
  // The other program holds only the variant with both locks on, the last one we would try, so
  // the refusal comes after we have taken the others: they must be given back.
  ASSERT_EQ(other.grab(s.key_code, ControlMask | Mod1Mask | Mod2Mask | LockMask), 0);

  auto r = grabber->grab(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ctrl+Alt+KeyG is already registered by another program");
  EXPECT_FALSE(grabber->holds(s));

  OtherClient third;
  ASSERT_TRUE(third.open());
  EXPECT_EQ(third.grab(s.key_code, ControlMask | Mod1Mask), 0)
      << "a variant of the refused grab stayed grabbed";
}

TEST_F(X11Hotkeys, KeysAreThePhysicalOnesWhateverTheLayout) {
  const auto s = parsed("Ctrl+KeyK");
  ASSERT_EQ(s.key_code, 45);
  ASSERT_TRUE(grabber->grab(s).ok());
  ASSERT_EQ(sh("setxkbmap -layout ru"), 0);
  // Cyrillic el lies on the K key of the Russian layout.
  xdotool("key ctrl+Cyrillic_el");
  bool pressed = pump_until([&] { return presses_of(s) == 1; });
  sh("setxkbmap -layout us");
  EXPECT_TRUE(pressed);
}

}  // namespace
