// The framework's build and run on the Win32 backend: the window from the configuration, work
// posted to the loop from other threads and for later, and every way a run ends with the exit
// work done.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/framework/core.h"
#include "platform/framework/framework.h"
#include "platform/framework/win/console_win32.h"
#include "platform/os/utf16_win32.h"
#include "logging_plugin.h"

namespace brimtala::framework {
namespace {

using testing::LoggingPlugin;

struct Marker {
  int value = 0;
};

AppConfig app_config() { return config::generate_context(config::embedded_assets()); }

// The visible top-level windows of the calling thread.
std::vector<HWND> thread_windows() {
  std::vector<HWND> out;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND w, LPARAM p) -> BOOL {
        if (::IsWindowVisible(w)) reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      LPARAM(&out));
  return out;
}

// As the user closes the window.
void close_windows() {
  for (HWND w : thread_windows()) ::PostMessageW(w, WM_CLOSE, 0, 0);
}

std::string title_of(HWND w) {
  wchar_t buf[256] = {};
  ::GetWindowTextW(w, buf, 256);
  return os::to_utf8(buf);
}

TEST(WinFrameworkBuild, APluginThatFailsToInitialiseFailsTheBuild) {
  std::vector<std::string> log;
  auto app = Builder()
                 .plugin(std::make_unique<LoggingPlugin>("dialog", &log))
                 .plugin(std::make_unique<LoggingPlugin>("global-shortcut", &log, true))
                 .plugin(std::make_unique<LoggingPlugin>("store", &log))
                 .build(app_config());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "plugin global-shortcut failed to initialize: cannot grab keys");
  EXPECT_EQ(log, (std::vector<std::string>{"init dialog", "init global-shortcut"}));
}

TEST(WinFrameworkRun, CreatesTheWindowThenRunsSetupAndEndsWhenTheWindowCloses) {
  const AppConfig cfg = app_config();
  ASSERT_FALSE(cfg.windows.empty());
  std::vector<std::string> log;
  std::vector<HWND> windows;
  std::string title;
  RECT client{};
  HICON icon = nullptr;
  bool state_at_setup = false;
  auto built = Builder()
                   .plugin(std::make_unique<LoggingPlugin>("dialog", &log))
                   .plugin(std::make_unique<LoggingPlugin>("opener", &log))
                   .manage(std::make_shared<Marker>(Marker{7}))
                   .setup([&](const AppHandle& app) {
                     log.push_back("setup");
                     windows = thread_windows();
                     if (windows.size() == 1) {
                       title = title_of(windows[0]);
                       ::GetClientRect(windows[0], &client);
                       icon = HICON(::SendMessageW(windows[0], WM_GETICON, ICON_SMALL, 0));
                     }
                     auto m = app.state<Marker>();
                     state_at_setup = m && m->value == 7;
                     // Closing the window, as the user would, must end run().
                     app.run_on_main(close_windows);
                     return ok();
                   })
                   .build(app_config());
  ASSERT_TRUE(built.ok()) << built.error();
  App app = std::move(built).value();
  EXPECT_EQ(app.run(), 0);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(title, "Brimtala — by Olvren Studio");
  EXPECT_EQ(client.right - client.left, LONG(cfg.windows[0].width));
  EXPECT_EQ(client.bottom - client.top, LONG(cfg.windows[0].height));
  EXPECT_NE(icon, nullptr);
  EXPECT_TRUE(state_at_setup);
  EXPECT_EQ(log, (std::vector<std::string>{"init dialog", "init opener", "setup", "exit dialog",
                                           "exit opener"}));
  EXPECT_TRUE(thread_windows().empty());
}

TEST(WinFrameworkRun, PostedWorkRunsOnTheLoopInOrderAndCancelledTimersNever) {
  constexpr int kThreads = 4, kEach = 500;
  std::map<int, std::vector<int>> seen;  // loop thread only
  int off_loop = 0;
  std::vector<std::string> timers;
  std::vector<std::thread> posters;
  auto built =
      Builder()
          .setup([&](const AppHandle& app) {
            const DWORD loop_thread = ::GetCurrentThreadId();
            Dispatch* loop = app.core()->main_thread();
            auto maybe_close = [&, app] {
              if (seen.size() == kThreads && timers.size() == 2) close_windows();
            };
            for (int t = 0; t < kThreads; ++t)
              posters.emplace_back([=, &seen, &off_loop] {
                for (int i = 0; i < kEach; ++i)
                  app.run_on_main([=, &seen, &off_loop] {
                    if (::GetCurrentThreadId() != loop_thread) ++off_loop;
                    auto& mine = seen[t];
                    mine.push_back(i);
                    if (i == kEach - 1)
                      // Work posted from posted work runs too.
                      app.run_on_main([=] { maybe_close(); });
                  });
              });
            const uint64_t cancelled = loop->post_after(5, [&] { timers.push_back("cancelled"); });
            loop->cancel_post(cancelled);
            uint64_t live = 0;
            live = loop->post_after(50, [&, loop, maybe_close] {
              timers.push_back("fired");
              loop->cancel_post(live);  // an id that has run is ignored
              loop->post_after(20, [&, maybe_close] {
                timers.push_back("second");
                maybe_close();
              });
            });
            // Should the loop lose work, the run still ends and the checks below tell.
            loop->post_after(60'000, close_windows);
            return ok();
          })
          .build(app_config());
  ASSERT_TRUE(built.ok()) << built.error();
  App app = std::move(built).value();
  EXPECT_EQ(app.run(), 0);
  for (auto& p : posters) p.join();
  EXPECT_EQ(off_loop, 0);
  ASSERT_EQ(seen.size(), size_t(kThreads));
  std::vector<int> in_order(kEach);
  for (int i = 0; i < kEach; ++i) in_order[i] = i;
  for (auto& [t, got] : seen) EXPECT_EQ(got, in_order) << "poster " << t;
  EXPECT_EQ(timers, (std::vector<std::string>{"fired", "second"}));
}

// Where the system may end the process as soon as its message or handler has been answered (the
// session's end, the console's close, logoff and shutdown), the exit work is done by then; an
// interrupt only ends the run, whose end does it.
TEST(WinFrameworkRun, EveryWayARunEndsDoesTheExitWork) {
  struct Case {
    const char* how;
    void (*end)();
    bool saved_when_answered;
  } cases[] = {
      {"the session ends",
       [] {
         for (HWND w : thread_windows()) ::SendMessageW(w, WM_ENDSESSION, TRUE, 0);
       },
       true},
      // Called on the loop's thread, where an answer ahead of the exit work shows every time.
      {"the console closes", [] { on_console_event(CTRL_CLOSE_EVENT); }, true},
      {"the user logs off", [] { on_console_event(CTRL_LOGOFF_EVENT); }, true},
      {"the system shuts down", [] { on_console_event(CTRL_SHUTDOWN_EVENT); }, true},
      {"a console interrupt", [] { ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0); }, false},
  };
  const std::vector<std::string> saved{"init store", "exit store"};
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // The log as it was when the ending call was answered; the answer orders it after the exit
    // work when that work ran inside the call.
    std::vector<std::string> at_answer;
    auto end = [&] {
      c.end();
      at_answer = log;
    };
    auto built = Builder()
                     .plugin(std::make_unique<LoggingPlugin>("store", &log))
                     .setup([&](const AppHandle& app) {
                       app.run_on_main(end);
                       return ok();
                     })
                     .build(app_config());
    ASSERT_TRUE(built.ok()) << built.error();
    App app = std::move(built).value();
    EXPECT_EQ(app.run(), 0) << c.how;
    EXPECT_EQ(log, saved) << c.how;
    if (c.saved_when_answered) {
      EXPECT_EQ(at_answer, saved) << c.how;
    }
  }
}

}  // namespace
}  // namespace brimtala::framework
