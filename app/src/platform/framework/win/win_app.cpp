// The framework over Win32 messages: the event loop, the configured window (title, size, place,
// icon) and the ends of a run (the window closed, a console interrupt, the session ending). No page
// host yet: a script for the page has no page to reach. Every window call runs on the event-loop
// thread; other threads reach it only through WinLoop::post, a message to a message-only window
// (a thread message would be lost while a modal dialog runs its own loop).
#include <windows.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/fatal.h"
#include "platform/framework/core.h"
#include "platform/framework/framework.h"
#include "platform/framework/win/console_win32.h"
#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"

namespace brimtala::framework {
namespace {

constexpr UINT kWake = WM_APP + 1;  // posted work is waiting
constexpr UINT kQuit = WM_APP + 2;  // end the run, as closing the window does
constexpr UINT kEndNow = WM_APP + 3;  // do the exit work now, then end the run
constexpr const wchar_t* kDispatchClass = L"BrimtalaDispatch";
constexpr const wchar_t* kWindowClass = L"BrimtalaWindow";

// The loop's message window, for the console handler.
std::atomic<HWND> g_dispatch_window{nullptr};

}  // namespace

// Console events arrive on a thread of their own. An interrupt ends the run, whose end does the
// exit work (the stores' last save); after a close, a logoff or a shutdown the system ends the
// process as soon as this returns, so the exit work is done first, on the loop's thread, and this
// waits for it.
BOOL WINAPI on_console_event(DWORD event) {
  const HWND loop = g_dispatch_window.load();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (loop) ::PostMessageW(loop, kQuit, 0, 0);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (loop) ::SendMessageW(loop, kEndNow, 0, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

namespace {

HICON icon_from_rgba(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4)
    return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = LONG(icon.width);
  h.bV5Height = -LONG(icon.height);  // top-down, as the pixels are
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits,
                                     nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {  // RGBA to BGRA
    out[i] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(int(icon.width), int(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON made = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(color);
  return made;
}

class WinLoop final : public EventLoop {
 public:
  explicit WinLoop(AppCore* core) : core_(core) {}

  ~WinLoop() override {
    HWND mine = dispatch_;
    g_dispatch_window.compare_exchange_strong(mine, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    if (window_) ::DestroyWindow(window_);
    if (dispatch_) ::DestroyWindow(dispatch_);
    if (icon_) ::DestroyIcon(icon_);
  }

  Status open() {
    HINSTANCE self = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW dispatch_class{};
    dispatch_class.cbSize = sizeof dispatch_class;
    dispatch_class.lpfnWndProc = &WinLoop::dispatch_proc;
    dispatch_class.hInstance = self;
    dispatch_class.lpszClassName = kDispatchClass;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &WinLoop::window_proc;
    window_class.hInstance = self;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    for (const WNDCLASSEXW* c : {&dispatch_class, &window_class})
      if (!::RegisterClassExW(c) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return Err{"failed to register a window class: " + os::os_error_text(int(::GetLastError()))};
    dispatch_ = ::CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  self, this);
    if (!dispatch_)
      return Err{"failed to create the message window: " + os::os_error_text(int(::GetLastError()))};
    g_dispatch_window = dispatch_;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    return ok();
  }

  void post(std::function<void()> fn) override {
    bool wake;
    {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(fn));
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (wake && !::PostMessageW(dispatch_, kWake, 0, 0))
      fatal("the event loop's message queue refused a message: " +
            os::os_error_text(int(::GetLastError())));
  }

  uint64_t post_after(unsigned ms, std::function<void()> fn) override {
    const uint64_t id = next_timer_++;
    if (!::SetTimer(dispatch_, UINT_PTR(id), ms, nullptr))
      fatal("the event loop could not set a timer: " + os::os_error_text(int(::GetLastError())));
    timers_.emplace(id, std::move(fn));
    return id;
  }

  void cancel_post(uint64_t id) override {
    if (timers_.erase(id)) ::KillTimer(dispatch_, UINT_PTR(id));
  }

  void evaluate(const std::string&) override {}

  void open_window(const WindowConfig& w) override {
    if (window_) return;  // one window
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!w.resizable) style &= ~DWORD(WS_THICKFRAME);
    if (!w.maximizable || !w.resizable) style &= ~DWORD(WS_MAXIMIZEBOX);
    if (!w.minimizable) style &= ~DWORD(WS_MINIMIZEBOX);
    if (!w.decorations) style = WS_POPUP;
    DWORD ex_style = 0;
    if (w.always_on_top) ex_style |= WS_EX_TOPMOST;
    if (w.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
    // The configured size is the client area's, as the page would see it.
    RECT r{0, 0, LONG(w.width), LONG(w.height)};
    ::AdjustWindowRectEx(&r, style, FALSE, ex_style);
    const int width = r.right - r.left, height = r.bottom - r.top;
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (w.center) {
      RECT work{};
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      x = work.left + (work.right - work.left - width) / 2;
      y = work.top + (work.bottom - work.top - height) / 2;
    } else if (w.x && w.y) {
      x = int(*w.x);
      y = int(*w.y);
    }
    min_track_ = {LONG(w.min_width.value_or(0)), LONG(w.min_height.value_or(0))};
    max_track_ = {LONG(w.max_width.value_or(0)), LONG(w.max_height.value_or(0))};
    window_ = ::CreateWindowExW(ex_style, kWindowClass, os::to_utf16(w.title).c_str(), style, x, y,
                                width, height, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (!window_)
      fatal("failed to create the window: " + os::os_error_text(int(::GetLastError())));
    if (!w.closable) ::EnableMenuItem(::GetSystemMenu(window_, FALSE), SC_CLOSE, MF_GRAYED);
    icon_ = icon_from_rgba(core_->config().default_window_icon);
    if (icon_) {
      ::SendMessageW(window_, WM_SETICON, ICON_SMALL, LPARAM(icon_));
      ::SendMessageW(window_, WM_SETICON, ICON_BIG, LPARAM(icon_));
    }
    if (w.visible) {
      ::ShowWindow(window_, w.maximized ? SW_SHOWMAXIMIZED : w.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
      ::UpdateWindow(window_);
    }
  }

  int run() override {
    core_->ready(*this);
    MSG msg;
    int code = 0;
    for (;;) {
      const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        code = int(msg.wParam);
        break;
      }
      if (got < 0) fatal("the event loop's message queue failed: " +
                         os::os_error_text(int(::GetLastError())));
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    return code;
  }

 private:
  static WinLoop* self_of(HWND hwnd, UINT msg, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WinLoop*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(self));
      return self;
    }
    return reinterpret_cast<WinLoop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }

  static LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WinLoop* self = self_of(hwnd, msg, lp);
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kWake:
        self->run_posted();
        return 0;
      case WM_TIMER:
        self->fire(uint64_t(wp));
        return 0;
      case kQuit:
        ::PostQuitMessage(0);
        return 0;
      case kEndNow:
        self->end_now();
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WinLoop* self = self_of(hwnd, msg, lp);
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        if (self->min_track_.x > 0) info->ptMinTrackSize.x = self->min_track_.x;
        if (self->min_track_.y > 0) info->ptMinTrackSize.y = self->min_track_.y;
        if (self->max_track_.x > 0) info->ptMaxTrackSize.x = self->max_track_.x;
        if (self->max_track_.y > 0) info->ptMaxTrackSize.y = self->max_track_.y;
        return 0;
      }
      case WM_ENDSESSION:
        // The session may end the process once this returns: the exit work happens first.
        if (wp) {
          self->end_now();
          return 0;
        }
        break;
      case WM_DESTROY:
        self->window_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  void end_now() {
    core_->exit_plugins();
    ::PostQuitMessage(0);
  }

  void run_posted() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(posted_);
      wake_pending_ = false;
    }
    for (auto& fn : batch) fn();
  }

  void fire(uint64_t id) {
    ::KillTimer(dispatch_, UINT_PTR(id));
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    auto fn = std::move(it->second);
    timers_.erase(it);
    fn();
  }

  AppCore* core_;  // owns this object
  HWND dispatch_ = nullptr;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  POINT min_track_{}, max_track_{};
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  bool wake_pending_ = false;
  std::map<uint64_t, std::function<void()>> timers_;  // loop thread only
  uint64_t next_timer_ = 1;
};

Result<std::unique_ptr<EventLoop>> open_win_loop(AppCore& core) {
  auto loop = std::make_unique<WinLoop>(&core);
  if (Status s = loop->open(); !s.ok()) return Err{s.error()};
  return std::unique_ptr<EventLoop>(std::move(loop));
}

}  // namespace

Result<App> Builder::build(AppConfig config) { return build_with(std::move(config), open_win_loop); }

}  // namespace brimtala::framework
