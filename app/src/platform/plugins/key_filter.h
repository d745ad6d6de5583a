// Turns the key events of the grabbed combinations into one press and one release per hold.
// Display-free, so that recorded event sequences can be played through it.
//
// Threads: the event-loop thread, like the grabber that owns it.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "platform/plugins/global_shortcut.h"

namespace brimtala::plugins {

// The parts of an X key event that the filter reads.
struct KeyEvent {
  bool press = false;
  unsigned key_code = 0;
  unsigned state = 0;      // X modifier mask
  unsigned long time = 0;  // server time, ms
};

struct GrabbedKey {
  ParsedShortcut shortcut;
  unsigned x_mods = 0;  // the X modifier mask it was grabbed with
};

class KeyFilter {
 public:
  using Report = std::function<void(const ParsedShortcut&, ShortcutState)>;

  // `next` is the event already queued behind `k`, or nullptr. `relevant` is the modifier mask
  // that tells combinations apart (lock keys left out). True when the event was one of ours and
  // is consumed. A held key repeats as presses alone where the server detects auto-repeat, and
  // as a release and a press at the same server time where it does not: both count as the hold.
  bool on_key(const KeyEvent& k, const KeyEvent* next, const std::vector<GrabbedKey>& grabs,
              unsigned relevant, const Report& report);

  // The combination was released from the grab: a hold of it ends without a report.
  void forget(const ParsedShortcut& s);

 private:
  // Combinations whose key is down, by key code.
  std::map<unsigned, ParsedShortcut> held_;
};

}  // namespace brimtala::plugins
