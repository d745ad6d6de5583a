// The platform's half of the hotkey parser: which key code each KeyboardEvent.code name stands
// for. One table per system (shortcut_keys_x11.cpp, shortcut_keys_win32.cpp); the parser and the
// formatter (shortcut_parse.cpp) are the same everywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brimtala::plugins {

struct KeyName {
  std::string_view name;
  uint8_t code;  // the platform's key code; 0: the key has no hotkey of its own on this system
};

// The first name of a code is its canonical one (format_shortcut).
std::span<const KeyName> shortcut_keys();

}  // namespace brimtala::plugins
