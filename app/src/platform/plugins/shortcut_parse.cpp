// Hotkey texts to the platform's key codes: the parsing, the refusals and the canonical text are
// the same on every system; which code a key name stands for is the system's table
// (shortcut_keys.h).
#include <string>
#include <string_view>

#include "platform/plugins/global_shortcut.h"
#include "platform/plugins/shortcut_keys.h"

namespace brimtala::plugins {
namespace {

// Keys that are themselves modifiers or locks: a grab of them would break typing or never fire
// as a combination, so they are refused by name rather than as unknown.
constexpr std::string_view kNotShortcutKeys[] = {
    "CapsLock", "NumLock",  "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft",
    "AltRight", "MetaLeft", "MetaRight",   "OSLeft",       "OSRight",   "Fn",         "FnLock",
};

// One accepted spelling of a modifier and the flag it sets; several spellings share a flag, so
// "Ctrl+Control+KeyA" is refused as given twice.
struct ModName {
  std::string_view name;
  uint32_t flag;
};

constexpr ModName kModifiers[] = {
    {"Ctrl", kModCtrl},   {"Control", kModCtrl}, {"Alt", kModAlt},
    {"Shift", kModShift}, {"Super", kModSuper},  {"Meta", kModSuper},
    {"Win", kModSuper},   {"Cmd", kModSuper},    {"Command", kModSuper},
};

// Case folding covers ASCII letters only, so "ctrl", "CTRL" and "Ctrl" match, while other bytes
// must be equal.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed, so "Ctrl + KeyA" reads the same as "Ctrl+KeyA".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The key code fills the low 8 bits and the modifier flags sit above it, so two shortcuts share an
// id only when both parts match.
uint32_t hotkey_id_of(uint32_t modifiers, uint8_t key_code) { return (modifiers << 8) | key_code; }

}  // namespace

Result<ParsedShortcut> parse_shortcut(std::string_view text) {
  if (trim(text).empty()) return Err{"empty shortcut"};
  uint32_t modifiers = 0;
  std::string_view key_name;
  uint8_t key_code = 0;
  size_t start = 0;
  // The `<=` lets the text after the last '+' be read as a part. For "Ctrl+" that part is empty
  // and is refused. When no '+' remains, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = trim(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) return Err{"empty part in shortcut '" + std::string(text) + "'"};

    const ModName* mod = nullptr;
    for (const auto& m : kModifiers)
      if (same_name(part, m.name)) mod = &m;
    // A modifier may stand anywhere, even after the key: "KeyA+Ctrl" parses like "Ctrl+KeyA".
    if (mod) {
      if (modifiers & mod->flag) return Err{"modifier '" + std::string(part) + "' given twice"};
      modifiers |= mod->flag;
      continue;
    }
    // This check runs before the key table, so a modifier or lock key gets its own refusal rather
    // than "unknown key".
    for (auto refused : kNotShortcutKeys)
      if (same_name(part, refused))
        return Err{"key '" + std::string(part) + "' cannot be part of a shortcut"};
    const KeyName* key = nullptr;
    for (const auto& k : shortcut_keys())
      if (same_name(part, k.name)) {
        key = &k;
        break;
      }
    if (!key) return Err{"unknown key '" + std::string(part) + "'"};
    // Code 0 marks a name that the table knows but this system cannot register as a hotkey.
    if (key->code == 0)
      return Err{"key '" + std::string(part) + "' cannot be a global hotkey on this system"};
    if (!key_name.empty())
      return Err{"a shortcut has one key, got '" + std::string(key_name) + "' and '" +
                 std::string(part) + "'"};
    key_name = part;
    key_code = key->code;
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
  // The modifiers are always written in the order Ctrl, Alt, Shift, Super, so "Shift+Ctrl+KeyA"
  // comes back as "Ctrl+Shift+KeyA".
  if (s.modifiers & kModCtrl) add("Ctrl");
  if (s.modifiers & kModAlt) add("Alt");
  if (s.modifiers & kModShift) add("Shift");
  if (s.modifiers & kModSuper) add("Super");
  // The first table entry with the code gives the name, so aliases such as VolumeMute never appear
  // here. A code missing from the table, or 0, is written as "Key#" and its number.
  for (const auto& k : shortcut_keys())
    if (k.code == s.key_code && k.code != 0) {
      add(k.name);
      return out;
    }
  add("Key#" + std::to_string(s.key_code));
  return out;
}

}  // namespace brimtala::plugins
