// System-wide key grabs on the X11 root window, through GDK's own display connection, with key
// events read from GDK's event stream on the event-loop thread. The plugin (global_shortcut.h)
// is a thin page-facing wrapper around this.
//
// Threads: event-loop thread only, reports included. A report may grab or ungrab re-entrantly.
#pragma once

#include <functional>
#include <memory>

#include "platform/plugins/global_shortcut.h"
#include "platform/result.h"

namespace brimtala::plugins {

class X11HotkeyGrabber {
 public:
  using Report = std::function<void(const ParsedShortcut&, ShortcutState)>;
  explicit X11HotkeyGrabber(Report report);
  ~X11HotkeyGrabber();  // releases every grab this object holds
  X11HotkeyGrabber(const X11HotkeyGrabber&) = delete;
  X11HotkeyGrabber& operator=(const X11HotkeyGrabber&) = delete;

  // Refused when this object already holds the combination, when another X client holds it
  // (nothing stays grabbed then), or when GDK's display is not an X11 one (a Wayland session).
  Status grab(const ParsedShortcut& s);
  // Refused when this object does not hold the combination.
  Status ungrab(const ParsedShortcut& s);
  bool holds(const ParsedShortcut& s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimtala::plugins
