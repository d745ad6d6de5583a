#include "platform/plugins/key_filter.h"

namespace brimtala::plugins {

bool KeyFilter::on_key(const KeyEvent& k, const KeyEvent* next,
                       const std::vector<GrabbedKey>& grabs, unsigned relevant,
                       const Report& report) {
  if (!k.press) {
    auto h = held_.find(k.key_code);
    if (h == held_.end()) return false;
    if (next && next->press && next->key_code == k.key_code && next->time == k.time)
      return true;  // auto-repeat: the press behind it finds the key still held
    ParsedShortcut s = h->second;
    held_.erase(h);
    report(s, ShortcutState::Released);
    return true;
  }
  if (held_.count(k.key_code)) return true;  // auto-repeat of a held combination
  const unsigned state = k.state & relevant;
  for (const auto& g : grabs) {
    if (g.shortcut.key_code == k.key_code && g.x_mods == state) {
      ParsedShortcut s = g.shortcut;  // the report may change `grabs`
      held_[k.key_code] = s;
      report(s, ShortcutState::Pressed);
      return true;
    }
  }
  // Other keys pressed while our grab holds the keyboard are not ours to report.
  return false;
}

void KeyFilter::forget(const ParsedShortcut& s) {
  auto h = held_.find(s.key_code);
  if (h != held_.end() && h->second == s) held_.erase(h);
}

}  // namespace brimtala::plugins
