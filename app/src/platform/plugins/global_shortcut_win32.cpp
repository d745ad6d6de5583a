#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/thread.h"
#include "platform/plugins/hotkey_grabber.h"

namespace brimtala::plugins {
namespace {

constexpr UINT kRegister = WM_APP + 1;    // wParam: hotkey id, lParam: MOD_* | vk << 16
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
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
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
      case kRegister:
        if (::RegisterHotKey(hwnd, int(wp), UINT(lp & 0xFFFF), UINT(lp >> 16))) return 0;
        return LRESULT(::GetLastError());
      case kUnregister:
        if (::UnregisterHotKey(hwnd, int(wp))) return 0;
        return LRESULT(::GetLastError());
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
