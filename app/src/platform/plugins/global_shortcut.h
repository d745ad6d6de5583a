// Global hotkey layer over X11: parses hotkey texts ("Ctrl+Shift+KeyA"), grabs them system-wide on
// the root window through GDK's display connection, and reports presses and releases to the one
// handler given at construction. Keys map by physical position (X key codes), not by layout.
//
// Threads: everything here runs on the event-loop thread, handler calls included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/framework/framework.h"
#include "platform/result.h"

namespace brimtala::plugins {

struct ParsedShortcut {
  uint32_t modifiers = 0;  // set of modifier flags
  uint32_t hotkey_id = 0;  // derived from modifiers and key
  uint8_t key_code = 0;    // X key code
  bool operator==(const ParsedShortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

using ShortcutHandler =
    std::function<void(const framework::AppHandle&, const ParsedShortcut&, ShortcutState)>;

// Needs no display. Fails with a clear text for an unknown modifier or key, or an empty text.
Result<ParsedShortcut> parse_shortcut(std::string_view text);

class GlobalShortcutPlugin final : public framework::Plugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler handler);
  ~GlobalShortcutPlugin() override;

  std::string_view name() const override { return "global-shortcut"; }
  Status initialize(const framework::AppHandle& app) override;
  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle& app) override;

  // Refused when this program already holds it or another program does (BadAccess).
  Status register_shortcut(const ParsedShortcut& s);
  // Refused when this program does not hold it.
  Status unregister_shortcut(const ParsedShortcut& s);
  bool is_registered(const ParsedShortcut& s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimtala::plugins
