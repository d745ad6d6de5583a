// Global hotkey layer: parses hotkey texts ("Ctrl+Shift+KeyA"), registers them system-wide and
// reports presses (and, on X11, releases) to the one handler given at construction. On X11 it
// grabs them on the root window through GDK's display connection and keys map by physical
// position (X key codes); on Windows it registers them with RegisterHotKey (virtual-key codes)
// and needs `initialize` before presses can reach the handler.
//
// Threads: everything here runs on the event-loop thread, handler calls included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/framework/framework.h"
#include "platform/result.h"

namespace brimtala::plugins {

// Modifier flags of ParsedShortcut::modifiers.
inline constexpr uint32_t kModAlt = 1;
inline constexpr uint32_t kModCtrl = 2;
inline constexpr uint32_t kModShift = 4;
inline constexpr uint32_t kModSuper = 8;  // the logo key

struct ParsedShortcut {
  uint32_t modifiers = 0;  // set of kMod* flags
  uint32_t hotkey_id = 0;  // derived from modifiers and key
  uint8_t key_code = 0;    // the platform's key code (X, or VK_*); only this layer reads it
  bool operator==(const ParsedShortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

using ShortcutHandler =
    std::function<void(const framework::AppHandle&, const ParsedShortcut&, ShortcutState)>;

// Needs no display. The text is "+"-joined parts in any order: modifiers "Ctrl" (or "Control"),
// "Alt", "Shift", "Super" (or "Meta", "Win", "Cmd", "Command"), and exactly one key named as
// KeyboardEvent.code names it ("KeyA", "Digit1", "F5", "Numpad5", "ArrowUp", "MediaPlayPause"...).
// Names are matched regardless of case; spaces around a part are ignored. Lock keys (CapsLock,
// NumLock) and the modifier keys themselves are not keys a shortcut can have. Fails with a clear
// text for an empty text, an unknown part, a repeated modifier, no key or two keys, and for a key
// the system gives no hotkey code of its own (on Windows: NumpadEnter, NumpadEqual, IntlYen).
Result<ParsedShortcut> parse_shortcut(std::string_view text);

// The canonical text of a parsed shortcut: modifiers in the order Ctrl, Alt, Shift, Super, then
// the key's code name ("Ctrl+Shift+KeyA"). A key code no name maps to reads "Key#<code>".
std::string format_shortcut(const ParsedShortcut& s);

class GlobalShortcutPlugin final : public framework::Plugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler handler);
  ~GlobalShortcutPlugin() override;

  std::string_view name() const override { return "global-shortcut"; }
  Status initialize(const framework::AppHandle& app) override;
  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle& app) override;

  // Refused when this program already holds it or another program does (BadAccess,
  // ERROR_HOTKEY_ALREADY_REGISTERED).
  Status register_shortcut(const ParsedShortcut& s);
  // Refused when this program does not hold it.
  Status unregister_shortcut(const ParsedShortcut& s);
  bool is_registered(const ParsedShortcut& s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimtala::plugins
