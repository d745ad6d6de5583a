// The X11 table: key names to X key codes (evdev scan code + 8), whatever the layout.
#include <gtest/gtest.h>

#include <string>

#include "platform/plugins/global_shortcut.h"

using namespace brimtala::plugins;

namespace {

// One accepted text, with the modifier bits and the X key code that parse_shortcut must give for
// it.
struct Good {
  std::string text;
  uint32_t modifiers;
  uint8_t key_code;  // X key code = evdev scan code + 8
};

// Every name maps to a physical key, so the code is the same whatever layout is active; e.g. KeyA
// is evdev KEY_A (30) + 8 = 38, and Escape is KEY_ESC (1) + 8 = 9. VolumeUp lands on
// AudioVolumeUp's 123. NumpadEnter, NumpadEqual and IntlYen are accepted here, although the
// Windows table refuses them.
TEST(ParseShortcut, NamesMapToModifiersAndPhysicalKeys) {
  // Modifiers combine as bit flags, so Ctrl+Shift gives kModCtrl | kModShift whatever order the
  // text names them in.
  const Good cases[] = {
      {"KeyK", 0, 45},
      {"Ctrl+Shift+KeyA", kModCtrl | kModShift, 38},
      {"Alt+Digit1", kModAlt, 10},
      {"Super+Digit0", kModSuper, 19},
      {"Ctrl+Alt+Shift+Super+F5", kModCtrl | kModAlt | kModShift | kModSuper, 71},
      {"F11", 0, 95},
      {"F12", 0, 96},
      {"F13", 0, 191},
      {"F24", 0, 202},
      {"Space", 0, 65},
      {"Escape", 0, 9},
      {"Enter", 0, 36},
      {"Tab", 0, 23},
      {"Backspace", 0, 22},
      {"Delete", 0, 119},
      {"Insert", 0, 118},
      {"Home", 0, 110},
      {"End", 0, 115},
      {"PageUp", 0, 112},
      {"PageDown", 0, 117},
      {"ArrowUp", 0, 111},
      {"ArrowLeft", 0, 113},
      {"ArrowRight", 0, 114},
      {"ArrowDown", 0, 116},
      {"Numpad5", 0, 84},
      {"Numpad0", 0, 90},
      {"NumpadAdd", 0, 86},
      {"NumpadSubtract", 0, 82},
      {"NumpadMultiply", 0, 63},
      {"NumpadDivide", 0, 106},
      {"NumpadDecimal", 0, 91},
      {"NumpadEnter", 0, 104},
      {"NumpadEqual", 0, 125},
      {"NumpadComma", 0, 129},
      {"Minus", 0, 20},
      {"Equal", 0, 21},
      {"BracketLeft", 0, 34},
      {"BracketRight", 0, 35},
      {"Backslash", 0, 51},
      {"Semicolon", 0, 47},
      {"Quote", 0, 48},
      {"Comma", 0, 59},
      {"Period", 0, 60},
      {"Slash", 0, 61},
      {"Backquote", 0, 49},
      {"IntlBackslash", 0, 94},
      {"IntlRo", 0, 97},
      {"IntlYen", 0, 132},
      {"PrintScreen", 0, 107},
      {"ScrollLock", 0, 78},
      {"Pause", 0, 127},
      {"ContextMenu", 0, 135},
      {"MediaPlayPause", 0, 172},
      {"MediaStop", 0, 174},
      {"MediaTrackNext", 0, 171},
      {"MediaTrackPrevious", 0, 173},
      {"AudioVolumeMute", 0, 121},
      {"AudioVolumeDown", 0, 122},
      {"AudioVolumeUp", 0, 123},
      {"VolumeUp", 0, 123},
      // Aliases, any order, any case, spaces around parts.
      {"Control+KeyA", kModCtrl, 38},
      {"Meta+KeyA", kModSuper, 38},
      {"Win+KeyA", kModSuper, 38},
      {"Cmd+KeyA", kModSuper, 38},
      {"Command+KeyA", kModSuper, 38},
      {"KeyA+Shift+Ctrl", kModCtrl | kModShift, 38},
      {"ctrl+shift+keya", kModCtrl | kModShift, 38},
      {" Ctrl + KeyA ", kModCtrl, 38},
  };
  // ASSERT stops at the first text that fails to parse, because value() would otherwise be read
  // from an error; the two EXPECTs report every mismatch and carry on.
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r.value().modifiers, c.modifiers) << c.text;
    EXPECT_EQ(r.value().key_code, c.key_code) << c.text;
  }
}

}  // namespace
