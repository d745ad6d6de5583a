#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/thread.h"
#include "platform/plugins/hotkey_grabber.h"

namespace brimtala::plugins {
namespace {

constexpr UINT kRegister = WM_APP + 1;    // wParam: hotkey id, lParam: MOD_* | key code << 16
constexpr UINT kUnregister = WM_APP + 2;  // wParam: hotkey id
constexpr UINT kStop = WM_APP + 3;
constexpr const wchar_t* kClass = L"BrimtalaHotkeys";

UINT win_mods_of(uint32_t mods) {
  UINT m = MOD_NOREPEAT;
  if (mods & kModAlt) m |= MOD_ALT;
  if (mods & kModCtrl) m |= MOD_CONTROL;
  if (mods & kModShift) m |= MOD_SHIFT;
  if (mods & kModSuper) m |= MOD_WIN;
  return m;
}

// The keys whose virtual key follows the layout, by the code the key table gives them (their
// US-layout virtual key, shortcut_keys_win32.cpp) and their position's scan code. The page names a
// key by its position: on QWERTZ the key the page calls KeyY gives VK 'Z', and that is the code
// registered while that layout is on.
struct Position {
  uint8_t code;
  uint8_t scan;
};
constexpr Position kPositions[] = {
    {'A', 0x1E}, {'B', 0x30}, {'C', 0x2E}, {'D', 0x20}, {'E', 0x12}, {'F', 0x21}, {'G', 0x22},
    {'H', 0x23}, {'I', 0x17}, {'J', 0x24}, {'K', 0x25}, {'L', 0x26}, {'M', 0x32}, {'N', 0x31},
    {'O', 0x18}, {'P', 0x19}, {'Q', 0x10}, {'R', 0x13}, {'S', 0x1F}, {'T', 0x14}, {'U', 0x16},
    {'V', 0x2F}, {'W', 0x11}, {'X', 0x2D}, {'Y', 0x15}, {'Z', 0x2C}, {'1', 0x02}, {'2', 0x03},
    {'3', 0x04}, {'4', 0x05}, {'5', 0x06}, {'6', 0x07}, {'7', 0x08}, {'8', 0x09}, {'9', 0x0A},
    {'0', 0x0B}, {VK_OEM_MINUS, 0x0C}, {VK_OEM_PLUS, 0x0D}, {VK_OEM_4, 0x1A}, {VK_OEM_6, 0x1B},
    {VK_OEM_5, 0x2B}, {VK_OEM_1, 0x27}, {VK_OEM_7, 0x28}, {VK_OEM_3, 0x29}, {VK_OEM_COMMA, 0x33},
    {VK_OEM_PERIOD, 0x34}, {VK_OEM_2, 0x35}, {VK_OEM_102, 0x56}, {0xC1 /* ABNT_C1 */, 0x73},
};

// The layout keys are read with: that of the thread whose window has the keyboard.
HKL current_layout() {
  const HWND focus = ::GetForegroundWindow();
  const DWORD thread = focus ? ::GetWindowThreadProcessId(focus, nullptr) : 0;
  const HKL layout = thread ? ::GetKeyboardLayout(thread) : nullptr;
  return layout ? layout : ::GetKeyboardLayout(0);
}

// The virtual key a key code stands for in the layout; a position the layout leaves empty keeps
// its US key.
UINT virtual_key(uint8_t code, HKL layout) {
  for (const Position& p : kPositions) {
    if (p.code != code) continue;
    const UINT vk = ::MapVirtualKeyExW(p.scan, MAPVK_VSC_TO_VK_EX, layout);
    return vk ? vk : code;
  }
  return code;
}

}  // namespace

struct HotkeyGrabber::Impl {
  Report report;
  Post post;
  std::vector<ParsedShortcut> held;  // event-loop thread only
  // Presses posted to the loop find this gone once the object is.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  unsigned long thread = 0;
  bool started = false;
  std::mutex mu;  // guards the start-up hand-over below
  std::condition_variable cv;
  bool thread_ready = false;
  HWND window = nullptr;
  std::string start_error;

  // Hotkey thread only: what is registered with the system, and for which layout.
  struct Registration {
    UINT mods;
    uint8_t code;
    UINT vk;
    bool active;  // false while another program holds the layout's combination
  };
  std::map<int, Registration> registrations;
  HKL layout = nullptr;
  static thread_local Impl* t_self;  // for the window-event hook, which has no context

  ~Impl() {
    if (!started) return;
    if (window) {
      for (const auto& s : held) ::SendMessageW(window, kUnregister, WPARAM(s.hotkey_id), 0);
      ::SendMessageW(window, kStop, 0, 0);
    }
    os::join_thread(thread);
  }

  // The thread starts on first use, so that a program that registers nothing has none.
  brimtala::Status ready() {
    if (started) {
      if (!window) return Err{start_error};
      return ok();
    }
    started = true;
    auto id = os::start_thread({os::kWorkerThreadStack, "hotkeys", false}, [this] { run(); });
    if (!id) {
      start_error = "the hotkey thread could not start: " + id.error();
      started = false;
      return Err{start_error};
    }
    thread = id.value();
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return thread_ready; });
    if (!window) return Err{start_error};
    return ok();
  }

  void run() {
    HINSTANCE self = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &Impl::proc;
    c.hInstance = self;
    c.lpszClassName = kClass;
    HWND made = nullptr;
    std::string error;
    if (!::RegisterClassExW(&c) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      error = os::os_error_text(int(::GetLastError()));
    else
      made = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, this);
    if (!made && error.empty()) error = os::os_error_text(int(::GetLastError()));
    {
      std::lock_guard lock(mu);
      window = made;
      if (!made) start_error = "the hotkey window could not be created: " + error;
      thread_ready = true;
    }
    cv.notify_all();
    if (!made) return;
    // Another window's thread may read keys with another layout: look again when it takes the
    // keyboard. The hook's calls come through this thread's message loop.
    t_self = this;
    const HWINEVENTHOOK hook = ::SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND,
                                                 nullptr, &Impl::on_foreground, 0, 0,
                                                 WINEVENT_OUTOFCONTEXT);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    if (hook) ::UnhookWinEvent(hook);
  }

  static void CALLBACK on_foreground(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
    if (t_self && t_self->window) t_self->follow_layout(t_self->window);
  }

  // Hotkey thread. The registrations follow the layout: each key's virtual key is the one its
  // position gives now.
  void follow_layout(HWND hwnd) {
    const HKL now = current_layout();
    if (now == layout) return;
    layout = now;
    for (auto& [id, r] : registrations) {
      const UINT vk = virtual_key(r.code, layout);
      if (r.active && vk == r.vk) continue;
      if (r.active) ::UnregisterHotKey(hwnd, id);
      r.vk = vk;
      r.active = ::RegisterHotKey(hwnd, id, r.mods, vk) != 0;
    }
  }

  DWORD register_key(HWND hwnd, int id, UINT mods, uint8_t code) {
    follow_layout(hwnd);
    const UINT vk = virtual_key(code, layout);
    if (!::RegisterHotKey(hwnd, id, mods, vk)) return ::GetLastError();
    registrations[id] = Registration{mods, code, vk, true};
    return 0;
  }

  DWORD unregister_key(HWND hwnd, int id) {
    auto it = registrations.find(id);
    const bool active = it == registrations.end() || it->second.active;
    if (it != registrations.end()) registrations.erase(it);
    if (!active) return 0;
    return ::UnregisterHotKey(hwnd, id) ? 0 : ::GetLastError();
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(self));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      // Registration calls come from the event-loop thread by SendMessage, so they run here,
      // on the thread the registrations then belong to; the answer is the system's error code.
      case kRegister:  // lParam: MOD_* | key code << 16
        return LRESULT(self->register_key(hwnd, int(wp), UINT(lp & 0xFFFF), uint8_t(lp >> 16)));
      case kUnregister:
        return LRESULT(self->unregister_key(hwnd, int(wp)));
      case WM_INPUTLANGCHANGE:
        if (self) self->follow_layout(hwnd);
        return ::DefWindowProcW(hwnd, msg, wp, lp);
      case kStop:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      case WM_HOTKEY:
        if (self) self->pressed(uint32_t(wp));
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // Hotkey thread. The loop side looks the id up again: the combination may have been released
  // in between.
  void pressed(uint32_t id) {
    std::weak_ptr<Impl*> weak = alive;
    post([weak, id] {
      if (auto self = weak.lock()) (*self)->deliver(id);
    });
  }

  void deliver(uint32_t id) {
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const ParsedShortcut& s) { return s.hotkey_id == id; });
    if (it == held.end()) return;
    const ParsedShortcut s = *it;  // the report may change `held`
    if (report) report(s, ShortcutState::Pressed);
  }

  std::vector<ParsedShortcut>::iterator find(const ParsedShortcut& s) {
    return std::find(held.begin(), held.end(), s);
  }

  brimtala::Status grab(const ParsedShortcut& s) {
    const std::string text = format_shortcut(s);
    if (find(s) != held.end()) return Err{text + " is already registered"};
    if (auto r = ready(); !r) return r;
    const LPARAM arg = LPARAM(win_mods_of(s.modifiers)) | (LPARAM(s.key_code) << 16);
    const auto error = DWORD(::SendMessageW(window, kRegister, WPARAM(s.hotkey_id), arg));
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
      return Err{text + " is already registered by another program"};
    if (error != 0) return Err{text + " could not be registered: " + os::os_error_text(int(error))};
    held.push_back(s);
    return ok();
  }

  brimtala::Status ungrab(const ParsedShortcut& s) {
    auto it = find(s);
    if (it == held.end()) return Err{format_shortcut(s) + " is not registered"};
    held.erase(it);
    const auto error = DWORD(::SendMessageW(window, kUnregister, WPARAM(s.hotkey_id), 0));
    if (error != 0)
      return Err{format_shortcut(s) + " could not be released: " + os::os_error_text(int(error))};
    return ok();
  }
};

thread_local HotkeyGrabber::Impl* HotkeyGrabber::Impl::t_self = nullptr;

HotkeyGrabber::HotkeyGrabber(Report report, Post post) : impl_(std::make_unique<Impl>()) {
  impl_->report = std::move(report);
  impl_->post = std::move(post);
}
HotkeyGrabber::~HotkeyGrabber() = default;

brimtala::Status HotkeyGrabber::grab(const ParsedShortcut& s) { return impl_->grab(s); }
brimtala::Status HotkeyGrabber::ungrab(const ParsedShortcut& s) { return impl_->ungrab(s); }
bool HotkeyGrabber::holds(const ParsedShortcut& s) const {
  return std::find(impl_->held.begin(), impl_->held.end(), s) != impl_->held.end();
}

}  // namespace brimtala::plugins
