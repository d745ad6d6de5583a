// The hotkey layer in a process that has opened no display: every registration says why.
#include <gtest/gtest.h>

#include "platform/plugins/hotkey_grabber.h"

using namespace brimtala::plugins;

TEST(HotkeyGrabberWithoutDisplay, RegistrationsAreRefusedWithTheReason) {
  HotkeyGrabber grabber(
      [](const ParsedShortcut&, ShortcutState) { ADD_FAILURE() << "a report without a display"; });
  const ParsedShortcut s = parse_shortcut("Ctrl+Shift+KeyA").value();
  auto r = grabber.grab(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no display is open");
  EXPECT_FALSE(grabber.holds(s));
  auto u = grabber.ungrab(s);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "Ctrl+Shift+KeyA is not registered");
}
