// The Windows table: key names to their codes (a position's is the US layout's virtual key, which the
// grab turns into the current layout's; the other keys' are the same in every layout).
#include <windows.h>
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <string>

#include "platform/plugins/global_shortcut.h"

using namespace brimtala::plugins;

namespace {

TEST(WinShortcutKeys, NamesMapToVirtualKeys) {
  const std::pair<std::string, int> cases[] = {
      {"KeyA", 'A'},
      {"KeyZ", 'Z'},
      {"Digit0", '0'},
      {"Digit9", '9'},
      {"F1", VK_F1},
      {"F24", VK_F24},
      {"Numpad0", VK_NUMPAD0},
      {"Numpad9", VK_NUMPAD9},
      {"NumpadAdd", VK_ADD},
      {"NumpadDecimal", VK_DECIMAL},
      {"ArrowUp", VK_UP},
      {"ArrowLeft", VK_LEFT},
      {"Space", VK_SPACE},
      {"Enter", VK_RETURN},
      {"Escape", VK_ESCAPE},
      {"Backspace", VK_BACK},
      {"PageUp", VK_PRIOR},
      {"PageDown", VK_NEXT},
      {"Minus", VK_OEM_MINUS},
      {"Equal", VK_OEM_PLUS},
      {"BracketLeft", VK_OEM_4},
      {"Backslash", VK_OEM_5},
      {"Semicolon", VK_OEM_1},
      {"Quote", VK_OEM_7},
      {"Slash", VK_OEM_2},
      {"Backquote", VK_OEM_3},
      {"IntlBackslash", VK_OEM_102},
      {"PrintScreen", VK_SNAPSHOT},
      {"ContextMenu", VK_APPS},
      {"MediaPlayPause", VK_MEDIA_PLAY_PAUSE},
      {"AudioVolumeUp", VK_VOLUME_UP},
      {"VolumeUp", VK_VOLUME_UP},
  };
  for (const auto& [text, vk] : cases) {
    auto r = parse_shortcut("Ctrl+" + text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r.value().key_code, vk) << text;
    EXPECT_EQ(r.value().modifiers, kModCtrl) << text;
  }
}

TEST(WinShortcutKeys, KeysWindowsCannotTellApartAreRefusedByName) {
  for (const char* key : {"NumpadEnter", "NumpadEqual", "IntlYen"}) {
    auto r = parse_shortcut(std::string("Alt+") + key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), std::string("key '") + key + "' cannot be a global hotkey on this system");
  }
}

}  // namespace
