/*
 * Checks parse_shortcut from three sides: the exact error text for each kind of bad input, equal
 * values and hotkey ids for the same combination and different ones otherwise, and
 * format_shortcut's canonical text parsing back to the same value. The canonical text puts the
 * modifiers in the order Ctrl, Alt, Shift, Super, then the key, with aliases and letter case
 * replaced by the canonical names.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/plugins/global_shortcut.h"

using namespace brimtala::plugins;

namespace {

// A blank text counts as empty, whereas " Ctrl + KeyA " parses because each part is trimmed. A
// repeated modifier is reported with its second spelling as written, so Ctrl+Control names
// 'Control'. Lock keys and left or right modifier keys are known names but are still refused.
TEST(ParseShortcut, BadTextsGiveClearErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty shortcut"},
      {"   ", "empty shortcut"},
      {"Ctrl+Shift", "a shortcut needs a key"},
      {"Super", "a shortcut needs a key"},
      {"Ctrl+Foo", "unknown key 'Foo'"},
      {"Hyper+KeyA", "unknown key 'Hyper'"},
      {"KeyA+KeyB", "a shortcut has one key, got 'KeyA' and 'KeyB'"},
      {"Ctrl+Ctrl+KeyA", "modifier 'Ctrl' given twice"},
      {"Ctrl+Control+KeyA", "modifier 'Control' given twice"},
      {"Ctrl++KeyA", "empty part in shortcut 'Ctrl++KeyA'"},
      {"Ctrl+", "empty part in shortcut 'Ctrl+'"},
      {"+KeyA", "empty part in shortcut '+KeyA'"},
      {"CapsLock", "key 'CapsLock' cannot be part of a shortcut"},
      {"Ctrl+NumLock", "key 'NumLock' cannot be part of a shortcut"},
      {"Ctrl+ShiftLeft", "key 'ShiftLeft' cannot be part of a shortcut"},
      {"F25", "unknown key 'F25'"},
      {"Ф", "unknown key 'Ф'"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_shortcut(text);
    ASSERT_FALSE(r.ok()) << "'" << text << "' parsed";
    EXPECT_EQ(r.error(), error) << "'" << text << "'";
  }
}

// Reordering the modifiers gives an equal value and the same hotkey_id.
TEST(ParseShortcut, TheSameCombinationGivesEqualValuesAndOthersDiffer) {
  auto a = parse_shortcut("Ctrl+Shift+KeyA");
  auto b = parse_shortcut("Shift+Ctrl+KeyA");
  auto c = parse_shortcut("Ctrl+KeyA");
  auto d = parse_shortcut("Ctrl+Shift+KeyB");
  auto e = parse_shortcut("Shift+KeyA");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok() && e.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value().hotkey_id, b.value().hotkey_id);
  // Distinct combinations have distinct ids, since the id names the system registration.
  const ParsedShortcut others[] = {c.value(), d.value(), e.value()};
  // c drops Shift, d changes the key and e drops Ctrl, so each one differs from a in exactly one
  // thing.
  for (const auto& o : others) {
    EXPECT_NE(a.value(), o) << format_shortcut(o);
    EXPECT_NE(a.value().hotkey_id, o.hotkey_id) << format_shortcut(o);
  }
}

TEST(ParseShortcut, FormatGivesTheCanonicalTextThatParsesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"Shift+KeyA+Ctrl", "Ctrl+Shift+KeyA"},
      {"super+alt+f5", "Alt+Super+F5"},
      {"Meta+Numpad5", "Super+Numpad5"},
      {"VolumeUp", "AudioVolumeUp"},
      {"Ctrl+Alt+Shift+Super+MediaPlayPause", "Ctrl+Alt+Shift+Super+MediaPlayPause"},
  };
  // e.g. "super+alt+f5" becomes "Alt+Super+F5": lower case is accepted, the key name is written
  // canonically and Alt sorts before Super.
  for (const auto& [text, canonical] : cases) {
    auto r = parse_shortcut(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(format_shortcut(r.value()), canonical);
    auto back = parse_shortcut(canonical);
    ASSERT_TRUE(back.ok()) << canonical;
    EXPECT_EQ(back.value(), r.value());
  }
}

}  // namespace
