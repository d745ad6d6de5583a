// The framework's build and run on the real GTK stack: one process per test (gtk_init happens
// once per process), on the test desktop's display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brotli_fixture.h"
#include "logging_plugin.h"
#include "config/config.h"
#include "platform/framework/framework.h"
#include "platform/framework/tasks.h"

namespace brimtala::framework {
namespace {

using testing::LoggingPlugin;

// True only when DISPLAY is set and non-empty; every test that opens windows skips without it.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// ctest runs these side by side on one desktop session: each must run as a copy of its own.
AppConfig own_copy(AppConfig c) {
  c.single_instance = false;
  return c;
}

struct Marker {
  int value = 0;
};

TEST(FrameworkBuild, WithoutADisplayFailsWithTheReason) {
  // DISPLAY is saved before both display variables are cleared, so GTK cannot open any display;
  // WAYLAND_DISPLAY is not put back afterwards.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto app = Builder().build(config::generate_context(config::embedded_assets()));
  // Restored before the assertions run, so a failed assertion still leaves DISPLAY in place for
  // the rest of this process.
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "failed to initialize GTK: cannot open display (DISPLAY is not set)");
}

TEST(FrameworkBuild, APluginThatFailsToInitialiseFailsTheBuild) {
  if (!have_display()) GTEST_SKIP() << "needs the test desktop";
  std::vector<std::string> log;
  // The true argument makes the second plugin fail its initialisation; the log shows plugins start
  // in registration order and that "store" is never initialised once one fails.
  auto app = Builder()
                 .plugin(std::make_unique<LoggingPlugin>("dialog", &log))
                 .plugin(std::make_unique<LoggingPlugin>("global-shortcut", &log, true))
                 .plugin(std::make_unique<LoggingPlugin>("store", &log))
                 .build(own_copy(config::generate_context(config::embedded_assets())));
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "plugin global-shortcut failed to initialize: cannot grab keys");
  EXPECT_EQ(log, (std::vector<std::string>{"init dialog", "init global-shortcut"}));
}

TEST(FrameworkRun, CreatesTheWindowThenRunsSetupAndEndsWhenTheWindowCloses) {
  if (!have_display()) GTEST_SKIP() << "needs the test desktop";
  std::vector<std::string> log;
  std::string title_at_setup;
  bool state_at_setup = false;
  auto built =
      Builder()
          .plugin(std::make_unique<LoggingPlugin>("dialog", &log))
          .plugin(std::make_unique<LoggingPlugin>("opener", &log))
          .manage(std::make_shared<Marker>(Marker{7}))
          .setup([&](const AppHandle& app) {
            log.push_back("setup");
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next)
              if (gtk_widget_get_visible(GTK_WIDGET(l->data)))
                title_at_setup = gtk_window_get_title(GTK_WINDOW(l->data));
            g_list_free(tops);
            auto m = app.state<Marker>();
            state_at_setup = m && m->value == 7;
            // Closing the window, as the user would, must end run().
            app.run_on_main([] {
              GList* all = gtk_window_list_toplevels();
              for (GList* l = all; l; l = l->next)
                if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_widget_destroy(GTK_WIDGET(l->data));
              g_list_free(all);
            });
            return ok();
          })
          .build(own_copy(config::generate_context(config::embedded_assets())));
  ASSERT_TRUE(built.ok()) << built.error();
  App app = std::move(built).value();
  // run() returns 0 once the window is destroyed; the log then shows setup after every init, and
  // each plugin's exit in registration order.
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(title_at_setup, "Brimtala — by Olvren Studio");
  EXPECT_TRUE(state_at_setup);
  EXPECT_EQ(log, (std::vector<std::string>{"init dialog", "init opener", "setup", "exit dialog",
                                           "exit opener"}));
}

// Destroys each visible toplevel; the done command and the watchdog both use it to end run().
void close_every_window() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(all);
}

// A page that asks for answers of a kilobyte and of a hundred kilobytes, thousands of times,
// answered at once and from a pool thread (by way of the loop), and checks each one.
constexpr const char* kBigAnswersPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const invoke = window.__shell.invoke;
  let bad = 0, calls = 0;
  for (const [name, size, rounds] of [['big', 1000, 3000], ['big', 100000, 200],
                                      ['big_later', 1000, 1000], ['big_later', 100000, 50]]) {
    for (let i = 0; i < rounds; i++) {
      const want = String.fromCharCode(97 + (i % 26)).repeat(size);
      const got = await invoke(name, { size, i }).catch((e) => 'rejected: ' + e);
      calls++;
      if (got !== want) bad++;
    }
  }
  await invoke('done', { calls, bad });
})();
</script></body></html>)HTML";

TEST(FrameworkRun, ThousandsOfLargeAnswersArriveWhole) {
  if (!have_display()) GTEST_SKIP() << "needs the test desktop";
  testing::AssetTable page;
  // This table replaces the embedded assets, so the window loads the test page as its index.
  page.add("/index.html", kBigAnswersPage);
  Json report;
  // Builds the expected answer as size copies of the letter at i mod 26; for example, i = 27 with
  // size 1000 gives 1000 'b's, the same string the page computes for itself.
  auto answer = [](const Json& args) {
    const int i = args.value("i", 0);
    return std::string(args.value("size", size_t{0}), char('a' + i % 26));
  };
  auto built = Builder()
                   .invoke_handler([&](Invoke& call, const AppHandle& app) {
                     // "big" is resolved inside the handler on the loop thread, while "big_later"
                     // is answered from a pool task.
                     if (call.name == "big") {
                       call.responder.resolve(answer(call.args));
                     } else if (call.name == "big_later") {
                       // The Invoke is moved into a shared_ptr so that the responder outlives this
                       // handler call; the task then resolves it from another thread.
                       auto shared = std::make_shared<Invoke>(std::move(call));
                       spawn_task([shared, answer] { shared->responder.resolve(answer(shared->args)); });
                     } else if (call.name == "done") {
                       // The report is stored and the call resolved before the close is posted, so
                       // the page gets its answer and run() ends afterwards.
                       report = call.args;
                       call.responder.resolve(nullptr);
                       app.run_on_main(close_every_window);
                     } else {
                       // Any other name returns false, leaving the framework to give its not-found
                       // answer.
                       return false;
                     }
                     return true;
                   })
                   .build(own_copy(config::generate_context(page.table())));
  ASSERT_TRUE(built.ok()) << built.error();
  App app = std::move(built).value();
  // A page that stops answering ends the run too, and the report below tells.
  guint watchdog = g_timeout_add_seconds(
      240, [](gpointer) -> gboolean { close_every_window(); return G_SOURCE_REMOVE; }, nullptr);
  EXPECT_EQ(app.run(), 0);
  // The watchdog is removed only when the page reported; if it fired instead, it has already
  // removed itself by returning G_SOURCE_REMOVE.
  if (!report.is_null()) g_source_remove(watchdog);
  // 4250 is 3000 + 200 + 1000 + 50, one for each round the page runs, and no answer may differ
  // from its expected string.
  EXPECT_EQ(report, Json({{"calls", 4250}, {"bad", 0}}));
}

}  // namespace
}  // namespace brimtala::framework
