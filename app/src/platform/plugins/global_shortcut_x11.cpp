#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macro would shadow brimtala::Status below.
#undef Status

#include <algorithm>
#include <array>
#include <vector>

#include "platform/plugins/hotkey_grabber.h"
#include "platform/plugins/key_filter.h"

namespace brimtala::plugins {
namespace {

constexpr const char* kNoX11 =
    "global hotkeys need an X11 display; this session has none (Wayland without X11 cannot "
    "grab keys for other programs)";

}  // namespace

struct HotkeyGrabber::Impl {
  Report report;
  GdkDisplay* display = nullptr;  // a reference we hold while the filter is installed
  GdkWindow* root = nullptr;
  Display* xdpy = nullptr;
  Window xroot = 0;
  unsigned alt_mask = Mod1Mask, super_mask = Mod4Mask, num_lock_mask = Mod2Mask;
  std::vector<GrabbedKey> grabs;
  KeyFilter keys;

  ~Impl() {
    if (!display) return;
    if (!gdk_display_is_closed(display)) {
      for (const auto& g : grabs) release(g.shortcut.key_code, g.x_mods, lock_variants());
      gdk_window_remove_filter(root, &Impl::filter, this);
    }
    g_object_unref(display);
  }

  // Set up once, on first use, so that the plugin can exist before GTK has opened a display.
  brimtala::Status ready() {
    if (display) {
      if (gdk_display_is_closed(display)) return Err{"the X display has been closed"};
      return ok();
    }
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return Err{"no display is open"};
    // Under Wayland GDK talks to the compositor, which lets no client grab keys system-wide;
    // the program must then run on X11 (or Xwayland, GDK_BACKEND=x11) for global hotkeys.
    if (!GDK_IS_X11_DISPLAY(d)) return Err{kNoX11};
    display = GDK_DISPLAY(g_object_ref(d));
    xdpy = gdk_x11_display_get_xdisplay(display);
    root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    xroot = GDK_WINDOW_XID(root);
    read_modifier_masks();
    // A held key then repeats as presses without releases between them. Where the server
    // cannot, the key filter reads its release-and-press pairs as the hold instead.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdpy, True, &supported);
    gdk_window_add_filter(root, &Impl::filter, this);
    return ok();
  }

  // Alt, Super and NumLock live on whichever ModN the keyboard map puts them.
  void read_modifier_masks() {
    XModifierKeymap* map = XGetModifierMapping(xdpy);
    if (!map) return;
    unsigned alt = 0, super = 0, num = 0;
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        KeyCode kc = map->modifiermap[mod * map->max_keypermod + k];
        if (!kc) continue;
        KeySym sym = XkbKeycodeToKeysym(xdpy, kc, 0, 0);
        unsigned bit = 1u << mod;
        if (sym == XK_Alt_L || sym == XK_Alt_R) alt |= bit;
        if (sym == XK_Super_L || sym == XK_Super_R) super |= bit;
        if (sym == XK_Num_Lock) num |= bit;
      }
    }
    XFreeModifiermap(map);
    // Only the real ModN bits (not Shift, Lock or Control) can stand for these.
    const unsigned modn = Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    if (alt & modn) alt_mask = alt & modn;
    if (super & modn) super_mask = super & modn;
    if (num & modn) num_lock_mask = num & modn;
  }

  std::array<unsigned, 4> lock_variants() const {
    return {0u, unsigned(LockMask), num_lock_mask, num_lock_mask | LockMask};
  }

  unsigned x_mods_of(uint32_t mods) const {
    unsigned m = 0;
    if (mods & kModShift) m |= ShiftMask;
    if (mods & kModCtrl) m |= ControlMask;
    if (mods & kModAlt) m |= alt_mask;
    if (mods & kModSuper) m |= super_mask;
    return m;
  }

  void release(unsigned key_code, unsigned x_mods, const auto& variants) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned v : variants) XUngrabKey(xdpy, int(key_code), x_mods | v, xroot);
    // The synchronous pop sends the ungrabs now: the combination is free for others at return.
    XSync(xdpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  // The server acts on some combinations itself (Ctrl+Alt+F1..F12 switch virtual terminals in
  // the usual keymaps) and never delivers them: a grab would be granted and never fire.
  bool taken_by_server(unsigned key_code, unsigned mods) const {
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    if (!XkbLookupKeySym(xdpy, KeyCode(key_code), mods, &consumed, &sym)) return false;
    const bool switch_vt = sym >= 0x1008FE01 && sym <= 0x1008FE0C;  // XF86Switch_VT_1..12
    const bool server_key = sym == XK_Terminate_Server || (sym >= 0x1008FE20 && sym <= 0x1008FE25);
    return switch_vt || server_key;
  }

  brimtala::Status grab(const ParsedShortcut& s) {
    if (auto r = ready(); !r) return r;
    const std::string text = format_shortcut(s);
    if (find(s) != grabs.end()) return Err{text + " is already registered"};
    const unsigned mods = x_mods_of(s.modifiers);
    if (taken_by_server(s.key_code, mods))
      return Err{text + " is reserved by the X server (it switches virtual terminals or "
                        "controls the server) and never reaches programs"};
    std::vector<unsigned> done;
    int error = 0;
    // One variant per state of the lock keys, or the combination would not fire with NumLock
    // or CapsLock on. Each is checked on its own so a refusal releases exactly what we got.
    for (unsigned v : lock_variants()) {
      gdk_x11_display_error_trap_push(display);
      XGrabKey(xdpy, s.key_code, mods | v, xroot, False, GrabModeAsync, GrabModeAsync);
      error = gdk_x11_display_error_trap_pop(display);  // round trip: the error is seen here
      if (error) break;
      done.push_back(v);
    }
    if (error) {
      release(s.key_code, mods, done);
      if (error == BadAccess) return Err{text + " is already registered by another program"};
      return Err{text + " could not be registered (X error " + std::to_string(error) + ")"};
    }
    grabs.push_back({s, mods});
    return ok();
  }

  brimtala::Status ungrab(const ParsedShortcut& s) {
    auto it = find(s);
    if (it == grabs.end()) return Err{format_shortcut(s) + " is not registered"};
    if (auto r = ready(); !r) return r;
    release(s.key_code, it->x_mods, lock_variants());
    grabs.erase(it);
    keys.forget(s);
    return ok();
  }

  std::vector<GrabbedKey>::iterator find(const ParsedShortcut& s) {
    return std::find_if(grabs.begin(), grabs.end(),
                        [&](const GrabbedKey& g) { return g.shortcut == s; });
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // A release is judged with the event behind it, when the server has sent that already.
    XEvent queued;
    KeyEvent next;
    bool have_next = false;
    if (ev->type == KeyRelease && XEventsQueued(self->xdpy, QueuedAfterReading) > 0) {
      XPeekEvent(self->xdpy, &queued);
      if (queued.type == KeyPress || queued.type == KeyRelease) {
        next = key_event(queued.xkey);
        have_next = true;
      }
    }
    const unsigned relevant = ShiftMask | ControlMask | self->alt_mask | self->super_mask;
    bool ours = self->keys.on_key(key_event(ev->xkey), have_next ? &next : nullptr, self->grabs,
                                  relevant, self->report);
    return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  static KeyEvent key_event(const XKeyEvent& k) {
    return {k.type == KeyPress, k.keycode, k.state, k.time};
  }
};

HotkeyGrabber::HotkeyGrabber(Report report) : impl_(std::make_unique<Impl>()) {
  impl_->report = std::move(report);
}
HotkeyGrabber::~HotkeyGrabber() = default;

brimtala::Status HotkeyGrabber::grab(const ParsedShortcut& s) { return impl_->grab(s); }
brimtala::Status HotkeyGrabber::ungrab(const ParsedShortcut& s) { return impl_->ungrab(s); }
bool HotkeyGrabber::holds(const ParsedShortcut& s) const {
  return std::any_of(impl_->grabs.begin(), impl_->grabs.end(),
                     [&](const GrabbedKey& g) { return g.shortcut == s; });
}

}  // namespace brimtala::plugins
