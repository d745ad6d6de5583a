// Which key combination stands for which sound: the HotkeyMap, the two hotkey commands and the
// handler of the global hotkey layer's reports, which emits "hotkey-triggered".
//
// Threads: the commands and the press reports run on the event-loop thread; a release may be
// reported from another thread and is dropped before the map is touched. The map's mutex is held
// only for a list operation, never across a system registration or an emit.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/emitter.h"
#include "platform/plugins/global_shortcut.h"
#include "platform/result.h"

namespace brimtala {

inline constexpr const char* kHotkeyTriggered = "hotkey-triggered";

struct HotkeyBinding {
  plugins::ParsedShortcut parsed_shortcut;
  std::string sound_id;
  bool operator==(const HotkeyBinding&) const = default;
};

// Bindings in insertion order, at most one per sound id; one combination may stand for several
// sounds, and the first binding of a combination is the one that fires.
class HotkeyMap {
 public:
  // Drops the sound's earlier bindings, then appends the new one.
  void bind(const plugins::ParsedShortcut& shortcut, std::string sound_id);
  // Drops every binding of the combination, whatever its sound; returns how many went.
  size_t unbind(const plugins::ParsedShortcut& shortcut);
  // The sound of the first binding of the combination.
  std::optional<std::string> sound_for(const plugins::ParsedShortcut& shortcut) const;
  std::vector<HotkeyBinding> bindings() const;

 private:
  mutable std::mutex mu_;
  std::vector<HotkeyBinding> bindings_;
};

// What the hotkey commands need of the global hotkey layer.
class ShortcutLayer {
 public:
  virtual ~ShortcutLayer() = default;
  virtual Result<plugins::ParsedShortcut> parse(std::string_view text) const = 0;
  virtual Status register_shortcut(const plugins::ParsedShortcut& s) = 0;
  virtual Status unregister_shortcut(const plugins::ParsedShortcut& s) = 0;
};

// The layer of the running application: GlobalShortcutPlugin, with plugins::parse_shortcut.
std::shared_ptr<ShortcutLayer> plugin_shortcut_layer(plugins::GlobalShortcutPlugin& plugin);

// "Не удалось разобрать комбинацию клавиш '<shortcut>': <parser text>"
std::string shortcut_parse_error(std::string_view shortcut, const std::string& parser_text);

// The map change stays even when the system refuses the registration.
Status register_hotkey_cmd(ShortcutLayer& layer, HotkeyMap& hotkeys, std::string_view shortcut,
                           std::string sound_id);
// Unregisters also when no binding had the combination, which frees a registration that a
// replaced binding left behind.
Status unregister_hotkey_cmd(ShortcutLayer& layer, HotkeyMap& hotkeys, std::string_view shortcut);

// A press emits "hotkey-triggered" with the bound sound id (a JSON string); a release, or a press
// without a binding, does nothing. A missing map is a broken start-up and ends the process.
void on_global_shortcut(const std::shared_ptr<HotkeyMap>& hotkeys,
                        const framework::EventEmitter& app, const plugins::ParsedShortcut& shortcut,
                        plugins::ShortcutState state);

}  // namespace brimtala
