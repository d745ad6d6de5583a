// File dialogs and message boxes on the test desktop's X server, answered by typing with xdotool
// as a user would: ctrl+L, a path, Return; Escape to cancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/framework/framework.h"
#include "platform/plugins/dialog.h"
#include "platform/plugins/plugins.h"
#include "page_calls.h"
#include "support/temp_folder.h"
#include "x11_test_support.h"

#include <gdk/gdkx.h>

using namespace brimtala;
using namespace brimtala::plugins;
using namespace brimtala::testing_x11;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(ExtensionPattern, MatchesEitherCaseOfEachLetter) {
  const std::pair<std::string, std::string> cases[] = {
      {"mp3", "*.[mM][pP]3"},
      {"M4A", "*.[mM]4[aA]"},
      {".wav", "*.[wW][aA][vV]"},
      {"ФЛАК", "*.[фФ][лЛ][аА][кК]"},
      {"a*b", "*.[aA]\\*[bB]"},
      {"*", "*"},
      {"", ""},
      {".", ""},
  };
  for (const auto& [ext, pattern] : cases) EXPECT_EQ(extension_pattern(ext), pattern) << ext;
}

TEST(ExtensionPattern, GtksFilterOffersFilesWhateverTheirCase) {
  REQUIRE_DISPLAY();
  GtkFileFilter* filter = gtk_file_filter_new();
  g_object_ref_sink(filter);
  for (const char* e : {"mp3", "wav", "ogg", "flac", "m4a", "aac", "флак"})
    gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
  const std::pair<const char*, bool> names[] = {
      {"Гудок.MP3", true},  {"clip.mp3", true},   {"Track.Ogg", true}, {"a.FlAc", true},
      {"песня.ФЛАК", true}, {"notes.txt", false}, {"mp3", false},      {"x.mp3.txt", false},
      {"x.mp4", false},
  };
  for (const auto& [name, offered] : names) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    EXPECT_EQ(bool(gtk_file_filter_filter(filter, &info)), offered) << name;
  }
  g_object_unref(filter);
}

// The one dialog window on screen, once it is mapped.
GtkWindow* shown_dialog() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    for (const char* f : {"clip.MP3", "notes.txt"}) std::ofstream(dir / f) << "x";
  }
  void TearDown() override {
    if (typist.joinable()) typist.join();
    // A dialog left open by a failed case must not catch the next case's keys.
    if (GtkWindow* w = shown_dialog()) gtk_widget_destroy(GTK_WIDGET(w));
    pump_for(std::chrono::milliseconds(50));
  }

  DialogDone record() {
    answer.reset();
    return [this](Result<Json> r) { answer = std::move(r); };
  }

  // Waits for the dialog, gives it the keyboard and runs `keys` (shell commands, xdotool's) while
  // the event loop runs; then waits for the answer.
  void type_into_dialog(const std::string& keys) {
    ASSERT_TRUE(pump_until([] { return shown_dialog() != nullptr; })) << "no dialog appeared";
    GtkWindow* w = shown_dialog();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    const unsigned long xid = GDK_WINDOW_XID(gw);
    // GTK calls a window mapped before the server has made it viewable, and the server refuses
    // to focus a window that is not: ask the server itself.
    ASSERT_TRUE(pump_until([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), xid, &a) && a.map_state == IsViewable;
    })) << "the dialog never became viewable";
    const std::string cmd =
        "timeout 20 xdotool windowfocus --sync " + std::to_string(xid) + " && sleep 0.3 && " + keys;
    typist = std::thread([cmd] { sh(cmd); });
    ASSERT_TRUE(pump_until([this] { return answer.has_value(); })) << "the dialog never answered";
    typist.join();
  }

  test::TempFolder tmp{"brimtala-dialog-test"};
  const fs::path& dir = tmp.path();
  std::thread typist;
  std::optional<Result<Json>> answer;
};

// ctrl+L opens the chooser's location entry; `type` takes the rest of its command line as text.
const std::string kTypePath = "xdotool key ctrl+l && sleep 0.3 && xdotool type --delay 15 ";
const std::string kThenReturn = " && sleep 0.3 && xdotool key Return";

const Json kAudio = testing_plugins::audio_filters();

TEST_F(Dialogs, OpenGivesTheTypedPathOrNullWhenCancelled) {
  const std::string clip = (dir / "clip.MP3").string();
  testing_plugins::TypedAnswer cases[] = {
      {"several files: an array", {{"multiple", true}, {"filters", kAudio}},
       kTypePath + clip + kThenReturn,
       Json::array({clip})},
      {"one file: the path", {{"filters", kAudio}},
       kTypePath + clip + kThenReturn, Json(clip)},
      {"cancelled", {{"multiple", true}, {"filters", kAudio}}, "xdotool key Escape", Json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show_open_dialog(c.options, record());
    type_into_dialog(c.keys);
    ASSERT_TRUE(answer.has_value() && answer->ok()) << (answer ? answer->error() : "");
    EXPECT_EQ(answer->value(), c.want);
    EXPECT_TRUE(pump_until([] { return shown_dialog() == nullptr; })) << "the dialog stayed";
  }
}

TEST_F(Dialogs, SaveStartsFromTheDefaultPath) {
  show_save_dialog({{"defaultPath", (dir / "out.wav").string()}, {"filters", kAudio}}, record());
  type_into_dialog("xdotool key Return");
  ASSERT_TRUE(answer->ok()) << answer->error();
  EXPECT_EQ(answer->value(), Json((dir / "out.wav").string()));
}

TEST_F(Dialogs, AMessageShowsItsTextAndAnswersNullWhenDismissed) {
  show_message({{"message", "Не получилось"}, {"title", "Brimtala"}, {"kind", "warning"}},
               record());
  ASSERT_TRUE(pump_until([] { return shown_dialog() != nullptr; }));
  GtkWindow* w = shown_dialog();
  ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Brimtala");
  GtkMessageType type;
  gchar* text = nullptr;
  g_object_get(w, "message-type", &type, "text", &text, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_STREQ(text, "Не получилось");
  g_free(text);
  type_into_dialog("xdotool key Return");
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(answer->value(), Json(nullptr));
}

TEST(DialogPlugin, BadCallsAreAnsweredAtOnceWithTheReason) {
  REQUIRE_DISPLAY();
  auto plugin = make_dialog_plugin();
  EXPECT_EQ(plugin->name(), "dialog");
  testing_plugins::expect_answered_at_once(*plugin, testing_plugins::bad_dialog_calls(), [] {
    EXPECT_EQ(shown_dialog(), nullptr) << "a dialog opened for a bad call";
  });
}

}  // namespace
