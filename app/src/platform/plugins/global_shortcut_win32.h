// System-wide hotkeys through RegisterHotKey. A registration belongs to the thread that made it
// and its presses arrive in that thread's message queue, so one thread of this object's own, with
// a message-only window, makes every registration and receives every WM_HOTKEY; the presses are
// handed to the event-loop thread through `post`. The plugin (global_shortcut.h) is a thin
// page-facing wrapper around this.
//
// Threads: grab, ungrab, holds and the destructor on the event-loop thread; reports run there
// too, from what `post` runs. A report may grab or ungrab re-entrantly. Windows tells presses
// only (MOD_NOREPEAT: one per hold), never releases.
#pragma once

#include <functional>
#include <memory>

#include "platform/plugins/global_shortcut.h"
#include "platform/result.h"

namespace brimtala::plugins {

class Win32HotkeyGrabber {
 public:
  using Report = std::function<void(const ParsedShortcut&, ShortcutState)>;
  // Runs the function on the event-loop thread, soon; callable from any thread.
  using Post = std::function<void(std::function<void()>)>;
  Win32HotkeyGrabber(Report report, Post post);
  ~Win32HotkeyGrabber();  // releases every registration this object holds, then ends its thread
  Win32HotkeyGrabber(const Win32HotkeyGrabber&) = delete;
  Win32HotkeyGrabber& operator=(const Win32HotkeyGrabber&) = delete;

  // Refused when this object already holds the combination or another program does
  // (ERROR_HOTKEY_ALREADY_REGISTERED, the system's own combinations included).
  Status grab(const ParsedShortcut& s);
  // Refused when this object does not hold the combination.
  Status ungrab(const ParsedShortcut& s);
  bool holds(const ParsedShortcut& s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimtala::plugins
