// System-wide hotkeys, one body per system: on X11 key grabs on the root window through GDK's
// own display connection, with key events read from GDK's event stream on the event-loop thread
// (global_shortcut_x11.cpp); on Windows RegisterHotKey, whose registrations belong to the thread
// that made them, so one thread of this object's own, with a message-only window, makes every
// registration and receives every WM_HOTKEY, and hands the presses to the event-loop thread
// through `post` (global_shortcut_win32.cpp). The plugin (global_shortcut.h) is a thin
// page-facing wrapper around this.
//
// Threads: grab, ungrab, holds and the destructor on the event-loop thread; reports run there
// too. A report may grab or ungrab re-entrantly. X11 tells presses and releases; Windows presses
// only (MOD_NOREPEAT: one per hold), never releases.
#pragma once

#include <functional>
#include <memory>

#include "platform/plugins/global_shortcut.h"
#include "platform/result.h"

namespace brimtala::plugins {

class HotkeyGrabber {
 public:
  using Report = std::function<void(const ParsedShortcut&, ShortcutState)>;
#ifdef _WIN32
  // Runs the function on the event-loop thread, soon; callable from any thread.
  using Post = std::function<void(std::function<void()>)>;
  HotkeyGrabber(Report report, Post post);
#else
  explicit HotkeyGrabber(Report report);
#endif
  ~HotkeyGrabber();  // releases every grab this object holds (on Windows, then ends its thread)
  HotkeyGrabber(const HotkeyGrabber&) = delete;
  HotkeyGrabber& operator=(const HotkeyGrabber&) = delete;

  // Refused when this object already holds the combination or another program does (on X11 an
  // X client's grab, after which nothing stays grabbed; on Windows
  // ERROR_HOTKEY_ALREADY_REGISTERED, the system's own combinations included), and on X11 when
  // GDK's display is not an X11 one (a Wayland session).
  Status grab(const ParsedShortcut& s);
  // Refused when this object does not hold the combination.
  Status ungrab(const ParsedShortcut& s);
  bool holds(const ParsedShortcut& s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimtala::plugins
