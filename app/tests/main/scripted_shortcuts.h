// A scripted global hotkey layer: a small fixed parser and a "system" that refuses a second
// registration of a combination (whoever holds it) and an unregistration of one it does not hold.
// It writes every call down.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "main/hotkeys.h"

namespace brimtala::testing {

inline plugins::ParsedShortcut combo(uint32_t modifiers, uint8_t key) {
  return {modifiers, (modifiers << 8) | key, key};
}
inline const plugins::ParsedShortcut kCtrlA = combo(4, 38);
inline const plugins::ParsedShortcut kCtrlB = combo(4, 56);
inline const plugins::ParsedShortcut kCtrlShiftA = combo(5, 38);

inline constexpr const char* kUnknownKey = "unknown key";
inline constexpr const char* kHeld = "the combination is already registered";
inline constexpr const char* kNotHeld = "the combination is not registered by this program";

class ScriptedShortcutLayer : public ShortcutLayer {
 public:
  Result<plugins::ParsedShortcut> parse(std::string_view text) const override {
    static const std::map<std::string, plugins::ParsedShortcut, std::less<>> known = {
        {"Ctrl+KeyA", kCtrlA}, {"Ctrl+KeyB", kCtrlB}, {"Ctrl+Shift+KeyA", kCtrlShiftA}};
    auto it = known.find(text);
    if (it == known.end()) return Err{kUnknownKey};
    return it->second;
  }
  Status register_shortcut(const plugins::ParsedShortcut& s) override {
    calls.push_back("register " + std::to_string(s.hotkey_id));
    if (held_elsewhere.count(s.hotkey_id) || registered.count(s.hotkey_id)) return Err{kHeld};
    registered.insert(s.hotkey_id);
    return ok();
  }
  Status unregister_shortcut(const plugins::ParsedShortcut& s) override {
    calls.push_back("unregister " + std::to_string(s.hotkey_id));
    if (!registered.erase(s.hotkey_id)) return Err{kNotHeld};
    return ok();
  }

  std::set<uint32_t> registered;      // by this program
  std::set<uint32_t> held_elsewhere;  // by another program
  std::vector<std::string> calls;
};

}  // namespace brimtala::testing
