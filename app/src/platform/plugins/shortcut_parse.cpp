// Hotkey texts to physical keys. The page writes KeyboardEvent.code names, which name a key by
// its position on the keyboard; Linux names the same positions with evdev scan codes, and X
// servers that use the evdev keycodes (Xorg, Xvfb, Xwayland) number them scan code + 8. So KeyK
// is X key code 45 whatever the layout, Russian included.
#include <linux/input-event-codes.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/plugins/global_shortcut.h"

namespace brimtala::plugins {
namespace {

struct KeyName {
  std::string_view name;
  uint16_t evdev;
};

// The first name of a scan code is its canonical one (format_shortcut).
constexpr KeyName kKeys[] = {
    {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E},
    {"KeyF", KEY_F}, {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J},
    {"KeyK", KEY_K}, {"KeyL", KEY_L}, {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O},
    {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R}, {"KeyS", KEY_S}, {"KeyT", KEY_T},
    {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X}, {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3},
    {"Digit4", KEY_4}, {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7},
    {"Digit8", KEY_8}, {"Digit9", KEY_9},
    {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5},
    {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
    {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
    {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20},
    {"F21", KEY_F21}, {"F22", KEY_F22}, {"F23", KEY_F23}, {"F24", KEY_F24},
    {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
    {"NumpadAdd", KEY_KPPLUS}, {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadMultiply", KEY_KPASTERISK}, {"NumpadDivide", KEY_KPSLASH},
    {"NumpadDecimal", KEY_KPDOT}, {"NumpadEnter", KEY_KPENTER}, {"NumpadEqual", KEY_KPEQUAL},
    {"NumpadComma", KEY_KPCOMMA},
    {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"Space", KEY_SPACE}, {"Enter", KEY_ENTER}, {"Escape", KEY_ESC}, {"Tab", KEY_TAB},
    {"Backspace", KEY_BACKSPACE}, {"Delete", KEY_DELETE}, {"Insert", KEY_INSERT},
    {"Home", KEY_HOME}, {"End", KEY_END}, {"PageUp", KEY_PAGEUP}, {"PageDown", KEY_PAGEDOWN},
    {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL}, {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE}, {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE}, {"Comma", KEY_COMMA},
    {"Period", KEY_DOT}, {"Slash", KEY_SLASH}, {"Backquote", KEY_GRAVE},
    {"IntlBackslash", KEY_102ND}, {"IntlRo", KEY_RO}, {"IntlYen", KEY_YEN},
    {"PrintScreen", KEY_SYSRQ}, {"ScrollLock", KEY_SCROLLLOCK}, {"Pause", KEY_PAUSE},
    {"ContextMenu", KEY_COMPOSE},
    {"MediaPlayPause", KEY_PLAYPAUSE}, {"MediaStop", KEY_STOPCD},
    {"MediaTrackNext", KEY_NEXTSONG}, {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"AudioVolumeMute", KEY_MUTE}, {"AudioVolumeUp", KEY_VOLUMEUP},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    // Older browsers' names of the volume keys.
    {"VolumeMute", KEY_MUTE}, {"VolumeUp", KEY_VOLUMEUP}, {"VolumeDown", KEY_VOLUMEDOWN},
};

// Keys that are themselves modifiers or locks: a grab of them would break typing or never fire
// as a combination, so they are refused by name rather than as unknown.
constexpr std::string_view kNotShortcutKeys[] = {
    "CapsLock",    "NumLock",   "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
    "AltLeft",     "AltRight",  "MetaLeft",    "MetaRight",    "OSLeft",    "OSRight",
    "Fn",          "FnLock",
};

struct ModName {
  std::string_view name;
  uint32_t flag;
};

constexpr ModName kModifiers[] = {
    {"Ctrl", kModCtrl},   {"Control", kModCtrl}, {"Alt", kModAlt},      {"Shift", kModShift},
    {"Super", kModSuper}, {"Meta", kModSuper},   {"Win", kModSuper},    {"Cmd", kModSuper},
    {"Command", kModSuper},
};

constexpr uint8_t x_key_code(uint16_t evdev) { return static_cast<uint8_t>(evdev + 8); }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

uint32_t hotkey_id_of(uint32_t modifiers, uint8_t key_code) { return (modifiers << 8) | key_code; }

}  // namespace

Result<ParsedShortcut> parse_shortcut(std::string_view text) {
  if (trim(text).empty()) return Err{"empty shortcut"};
  uint32_t modifiers = 0;
  std::string_view key_name;
  uint8_t key_code = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = trim(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) return Err{"empty part in shortcut '" + std::string(text) + "'"};

    const ModName* mod = nullptr;
    for (const auto& m : kModifiers)
      if (same_name(part, m.name)) mod = &m;
    if (mod) {
      if (modifiers & mod->flag) return Err{"modifier '" + std::string(part) + "' given twice"};
      modifiers |= mod->flag;
      continue;
    }
    for (auto refused : kNotShortcutKeys)
      if (same_name(part, refused))
        return Err{"key '" + std::string(part) + "' cannot be part of a shortcut"};
    const KeyName* key = nullptr;
    for (const auto& k : kKeys)
      if (same_name(part, k.name)) {
        key = &k;
        break;
      }
    if (!key) return Err{"unknown key '" + std::string(part) + "'"};
    if (!key_name.empty())
      return Err{"a shortcut has one key, got '" + std::string(key_name) + "' and '" +
                 std::string(part) + "'"};
    key_name = part;
    key_code = x_key_code(key->evdev);
  }
  if (key_name.empty()) return Err{"a shortcut needs a key"};
  return ParsedShortcut{modifiers, hotkey_id_of(modifiers, key_code), key_code};
}

std::string format_shortcut(const ParsedShortcut& s) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (s.modifiers & kModCtrl) add("Ctrl");
  if (s.modifiers & kModAlt) add("Alt");
  if (s.modifiers & kModShift) add("Shift");
  if (s.modifiers & kModSuper) add("Super");
  for (const auto& k : kKeys)
    if (x_key_code(k.evdev) == s.key_code) {
      add(k.name);
      return out;
    }
  add("Key#" + std::to_string(s.key_code));
  return out;
}

}  // namespace brimtala::plugins
