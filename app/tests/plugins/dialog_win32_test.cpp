// The item dialogs and message boxes under Wine, answered by typing with xdotool as a user would:
// a path and Return, or Escape. The dialog runs its own loop on this thread until answered, so
// a driver thread finds it, reads what it shows and types; should it never answer, the driver
// closes it and the case fails instead of hanging.
#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_calls.h"
#include "platform/framework/framework.h"
#include "platform/os/utf16_win32.h"
#include "platform/plugins/dialog.h"
#include "platform/plugins/plugins.h"
#include "wine_test_support.h"

using namespace brimtala;
using namespace brimtala::plugins;
using namespace brimtala::testing_wine;
using Json = nlohmann::json;

namespace {

// One filter list, shared by every case that needs the audio type.
const Json kAudio = testing_plugins::audio_filters();

// Class names longer than 63 wide characters are cut off. The names compared here are shorter.
std::wstring class_of(HWND w) {
  wchar_t buf[64] = {};
  ::GetClassNameW(w, buf, 64);
  return buf;
}

// Texts longer than 1023 characters are cut to fit the buffer before conversion to UTF-8.
std::string text_of(HWND w) {
  wchar_t buf[1024] = {};
  ::SendMessageW(w, WM_GETTEXT, 1024, LPARAM(buf));
  return os::to_utf8(buf);
}

// EnumChildWindows also walks grandchildren, so controls nested inside the dialog's inner panes
// are included. The vector travels to the captureless callback through the LPARAM.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  ::EnumChildWindows(
      parent,
      [](HWND w, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      LPARAM(&out));
  return out;
}

// The names the dialog's file list shows.
std::vector<std::string> listed_names(HWND dialog) {
  std::vector<std::string> out;
  for (HWND c : children(dialog)) {
    if (class_of(c) != L"SysListView32") continue;
    // The zero-initialised LVITEMW asks for column 0, the name, of each item.
    const int n = int(::SendMessageW(c, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      wchar_t buf[MAX_PATH] = {};
      LVITEMW item{};
      item.pszText = buf;
      item.cchTextMax = MAX_PATH;
      ::SendMessageW(c, LVM_GETITEMTEXTW, i, LPARAM(&item));
      out.push_back(os::to_utf8(buf));
    }
  }
  // Sorted, so the comparison does not depend on the order the list view shows.
  std::sort(out.begin(), out.end());
  return out;
}

// The entries of the dialog's file-type list.
std::vector<std::string> offered_types(HWND dialog) {
  std::vector<std::string> out;
  for (HWND c : children(dialog)) {
    if (class_of(c) != L"ComboBox") continue;
    const int n = int(::SendMessageW(c, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      wchar_t buf[256] = {};
      // An entry of 256 characters or more is pushed as an empty text, so the count of entries
      // stays right.
      if (::SendMessageW(c, CB_GETLBTEXTLEN, i, 0) < 256)
        ::SendMessageW(c, CB_GETLBTEXT, i, LPARAM(buf));
      out.push_back(os::to_utf8(buf));
    }
  }
  return out;
}

// Finds the window titled `title` once it shows, lets `look` read it, then types `keys` into it.
class Driver {
 public:
  // The thread starts at once. `title`, `keys` and `look` are copied into it, but `tmp` is held by
  // reference and must outlive the Driver.
  Driver(std::string title, std::string keys, const TempFolder& tmp,
         std::function<void(HWND)> look = nullptr)
      : thread_([=, this, &tmp] { drive(title, keys, tmp, look); }) {}
  // Joins even when a failed ASSERT returned before finish(), so the thread is never destroyed
  // while still joinable.
  ~Driver() {
    if (thread_.joinable()) thread_.join();
  }
  // The dialog has answered: the driver stops waiting.
  void answered() { answered_ = true; }
  // `problem_` is read only after the join, so there is no race with the driver thread. Empty
  // means the dialog showed, took the keys and answered.
  std::string finish() {
    thread_.join();
    return problem_;
  }

 private:
  // Runs on the driver thread while the dialog's own loop holds the test thread. It polls every 10
  // ms for up to 20 s for a visible window with exactly this title.
  void drive(const std::string& title, const std::string& keys, const TempFolder& tmp,
             const std::function<void(HWND)>& look) {
    const std::wstring wtitle = os::to_utf16(title);
    HWND dialog = nullptr;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!(dialog = ::FindWindowW(nullptr, wtitle.c_str())) || !::IsWindowVisible(dialog)) {
      if (std::chrono::steady_clock::now() > end) {
        problem_ = "no window titled '" + title + "' appeared";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    // `look` reads the dialog from the driver thread before any key is typed.
    if (look) look(dialog);
    // Keys of a later xdotool command go through the server's keyboard (XTEST): within the
    // search's command they would be sent to the window as synthetic events, which Wine reads
    // only in part.
    UnixCommand typist(
        "xdotool search --sync --name '^" + title + "$' windowfocus --sync %1 && " + keys, tmp);
    // A failed typing command is recorded, but the wait for an answer still follows.
    if (typist.wait() != 0) problem_ = "xdotool failed: " + keys;
    // A second 20 s budget, counted from when the typing ended.
    const auto answer_end = std::chrono::steady_clock::now() + 20s;
    while (!answered_ && std::chrono::steady_clock::now() < answer_end)
      std::this_thread::sleep_for(10ms);
    if (!answered_) {
      // Appended, so an earlier xdotool failure stays in the report. WM_CLOSE ends the dialog's
      // loop, and show_* returns, so the case fails instead of hanging.
      problem_ += " the window did not answer to: " + keys;
      ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
  }

  // Set by the test thread and read by the driver thread.
  std::atomic<bool> answered_{false};
  std::string problem_;
  // Declared last, so `answered_` and `problem_` exist before the thread that uses them starts.
  std::thread thread_;
};

class WinDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WINE_DESKTOP();
    // Upper-case MP3 checks that the filter ignores case; notes.txt is the file it must leave out.
    for (const wchar_t* f : {L"clip.MP3", L"loud.wav", L"notes.txt"})
      std::ofstream(tmp.file(f).c_str()) << "x";
  }
  // Paths are given as UTF-8 because that is how the dialogs answer.
  std::string path(const wchar_t* name) const { return os::to_utf8(tmp.file(name)); }

  TempFolder tmp;
};

TEST_F(WinDialogs, OpenGivesTheTypedPathsOrNullWhenCancelled) {
  testing_plugins::TypedAnswer cases[] = {
      {"several files: an array",
       {{"multiple", true}, {"filters", kAudio}, {"defaultPath", path(L"")}},
       "xdotool type --delay 20 '\"clip.MP3\" \"loud.wav\"' && xdotool key Return",
       Json::array({path(L"clip.MP3"), path(L"loud.wav")})},
      {"one file: the path",
       {{"filters", kAudio}},
       "xdotool type --delay 20 '" + path(L"clip.MP3") + "' && xdotool key Return",
       Json(path(L"clip.MP3"))},
      {"cancelled", {{"multiple", true}, {"filters", kAudio}}, "xdotool key Escape", Json(nullptr)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own title ("… 0", "… 1", "… 2"), so FindWindow cannot pick up the
    // previous case's window.
    const std::string title = std::string("brimtala open test ") + std::to_string(&c - cases);
    c.options["title"] = title;
    std::vector<std::string> types;
    // The Driver must exist before show_open_dialog, which does not return until the dialog is
    // answered.
    Driver driver(title, c.keys, tmp, [&](HWND d) { types = offered_types(d); });
    std::optional<Result<Json>> answer;
    show_open_dialog(c.options, [&](Result<Json> r) { answer = std::move(r); });
    driver.answered();
    const std::string problem = driver.finish();
    EXPECT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(answer.has_value() && answer->ok()) << (answer ? answer->error() : "no answer");
    EXPECT_EQ(answer->value(), c.want);
    // Exactly one type is offered, the audio filter.
    ASSERT_EQ(types.size(), 1u);
    EXPECT_NE(types[0].find("Audio"), std::string::npos) << types[0];
  }
}

TEST_F(WinDialogs, TheAudioFilterListsAudioFilesWhateverTheirCase) {
  const std::string title = "brimtala filter test";
  std::vector<std::string> names;
  Driver driver(title, "xdotool key Escape", tmp, [&](HWND d) {
    // The file list fills after the window shows, so it is polled for up to 10 s. Escape then
    // cancels, and the answer is ignored.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((names = listed_names(d)).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
  });
  show_open_dialog({{"filters", kAudio}, {"title", title}, {"defaultPath", path(L"")}},
                   [](Result<Json>) {});
  driver.answered();
  const std::string problem = driver.finish();
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_EQ(names, (std::vector<std::string>{"clip.MP3", "loud.wav"}));
}

TEST_F(WinDialogs, SaveStartsFromTheDefaultPath) {
  const std::string title = "brimtala save test";
  // Return accepts the name already filled in from defaultPath.
  Driver driver(title, "xdotool key Return", tmp);
  std::optional<Result<Json>> answer;
  show_save_dialog({{"defaultPath", path(L"out.wav")}, {"filters", kAudio}, {"title", title}},
                   [&](Result<Json> r) { answer = std::move(r); });
  driver.answered();
  const std::string problem = driver.finish();
  EXPECT_TRUE(problem.empty()) << problem;
  ASSERT_TRUE(answer.has_value() && answer->ok()) << (answer ? answer->error() : "no answer");
  EXPECT_EQ(answer->value(), Json(path(L"out.wav")));
}

TEST_F(WinDialogs, AMessageShowsItsTextAndAnswersNullWhenDismissed) {
  const std::string title = "brimtala message test";
  std::vector<std::string> texts;
  Driver driver(title, "xdotool key Return", tmp, [&](HWND d) {
    // Only non-empty static texts are kept, so the icon and empty labels do not count.
    for (HWND c : children(d))
      if (class_of(c) == L"Static" && !text_of(c).empty()) texts.push_back(text_of(c));
  });
  std::optional<Result<Json>> answer;
  show_message({{"message", "Не получилось"}, {"title", title}, {"kind", "warning"}},
               [&](Result<Json> r) { answer = std::move(r); });
  driver.answered();
  const std::string problem = driver.finish();
  EXPECT_TRUE(problem.empty()) << problem;
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ(answer->value(), Json(nullptr));
  EXPECT_EQ(texts, std::vector<std::string>{"Не получилось"});
}

TEST(WinDialogPlugin, BadCallsAreAnsweredAtOnceWithTheReason) {
  auto plugin = make_dialog_plugin();
  // The name the plugin reports, checked alongside the bad calls.
  EXPECT_EQ(plugin->name(), "dialog");
  // A call that opened a dialog would not return before someone answered it.
  testing_plugins::expect_answered_at_once(*plugin, testing_plugins::bad_dialog_calls());
}

}  // namespace
