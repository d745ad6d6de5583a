/*
 * Keeps the shortcut-to-sound bindings under one mutex and links them to the global shortcut
 * layer. Both commands parse the text through the layer, change the map, then ask the layer to
 * register or unregister the combination. The press handler looks up the sound for a combination
 * and emits its id.
 */
#include "main/hotkeys.h"

#include <algorithm>

#include "platform/fatal.h"

namespace brimtala {

void HotkeyMap::bind(const plugins::ParsedShortcut& shortcut, std::string sound_id) {
  std::lock_guard lock(mu_);
  // Removing by sound id before the append keeps at most one binding per sound. Other sounds bound
  // to the same combination stay.
  std::erase_if(bindings_, [&](const HotkeyBinding& b) { return b.sound_id == sound_id; });
  bindings_.push_back(HotkeyBinding{shortcut, std::move(sound_id)});
}

size_t HotkeyMap::unbind(const plugins::ParsedShortcut& shortcut) {
  std::lock_guard lock(mu_);
  // std::erase_if returns how many bindings matched, which may be zero.
  return std::erase_if(bindings_,
                       [&](const HotkeyBinding& b) { return b.parsed_shortcut == shortcut; });
}

std::optional<std::string> HotkeyMap::sound_for(const plugins::ParsedShortcut& shortcut) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(bindings_.begin(), bindings_.end(),
                         [&](const HotkeyBinding& b) { return b.parsed_shortcut == shortcut; });
  if (it == bindings_.end()) return std::nullopt;
  return it->sound_id;
}

std::vector<HotkeyBinding> HotkeyMap::bindings() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can walk it without holding mu_.
  return bindings_;
}

std::string shortcut_parse_error(std::string_view shortcut, const std::string& parser_text) {
  return "Не удалось разобрать комбинацию клавиш '" + std::string(shortcut) + "': " + parser_text;
}

Status register_hotkey_cmd(ShortcutLayer& layer, HotkeyMap& hotkeys, std::string_view shortcut,
                           std::string sound_id) {
  auto parsed = layer.parse(shortcut);
  // A parse failure returns before the map or the layer is touched.
  if (!parsed) return Err{shortcut_parse_error(shortcut, parsed.error())};
  hotkeys.bind(parsed.value(), std::move(sound_id));
  // The binding is already in the map here, so a refused registration leaves it, and the command
  // answers the layer's error.
  return layer.register_shortcut(parsed.value());
}

Status unregister_hotkey_cmd(ShortcutLayer& layer, HotkeyMap& hotkeys, std::string_view shortcut) {
  auto parsed = layer.parse(shortcut);
  if (!parsed) return Err{shortcut_parse_error(shortcut, parsed.error())};
  // unbind's count is ignored, so the layer is asked to unregister even when no binding matched.
  hotkeys.unbind(parsed.value());
  return layer.unregister_shortcut(parsed.value());
}

void on_global_shortcut(const std::shared_ptr<HotkeyMap>& hotkeys,
                        const framework::EventEmitter& app, const plugins::ParsedShortcut& shortcut,
                        plugins::ShortcutState state) {
  // A release returns before the map pointer is even checked.
  if (state == plugins::ShortcutState::Released) return;
  if (!hotkeys) fatal("the managed state brimtala::HotkeyMap is missing");
  auto sound_id = hotkeys->sound_for(shortcut);
  if (!sound_id) return;
  (void)app.emit(kHotkeyTriggered, nlohmann::json(*sound_id));  // a failed emit is ignored
}

}  // namespace brimtala
