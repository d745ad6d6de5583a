// The URL opener under Wine: ShellExecuteW hands an address to Wine's browser bridge, which
// starts xdg-open; a test "browser" registered the XDG way (a .desktop file and mimeapps.list in
// the Unix user's folders) records every address it is started with.
#include <windows.h>
// clang-format off
#include <shlobj.h>
#include <gtest/gtest.h>
// clang-format on

#include <fstream>
#include <optional>
#include <string>

#include "page_calls.h"
#include "platform/framework/framework.h"
#include "platform/os/utf16_win32.h"
#include "platform/plugins/opener.h"
#include "platform/plugins/plugins.h"
#include "wine_test_support.h"

using namespace brimtala;
using namespace brimtala::plugins;
using namespace brimtala::testing_wine;

namespace {

// Fixture that makes a test browser, named for this process, the XDG default for six schemes in
// the Unix user's folders, then reads back what that browser recorded; opened() can only see
// something once SetUp has finished.
class WinOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_WINE_DESKTOP();
    record = tmp.file(L"opened.txt");
    // The Unix user's folders, as xdg-open reads them.
    const std::wstring where = tmp.file(L"folders.txt");
    // The shell's ${VAR:-default} falls back when the variable is unset or empty, so the two lines
    // are the folders xdg-open itself searches: the data home first, the config home second.
    ASSERT_EQ(UnixCommand("printf '%s\\n%s\\n' \"${XDG_DATA_HOME:-$HOME/.local/share}\" "
                          "\"${XDG_CONFIG_HOME:-$HOME/.config}\" > '" +
                              unix_path(where) + "'",
                          tmp)
                  .wait(),
              0);
    const std::string folders = read_file(where);
    // The first newline splits the two lines; e.g. "D\nC\n" (size 4) gives cut 1, so data is "D"
    // and config is substr(2, 4 - 1 - 2) = "C", dropping the trailing newline.
    const size_t cut = folders.find('\n');
    ASSERT_NE(cut, std::string::npos) << folders;
    const std::wstring data = dos_path(folders.substr(0, cut)) + L"\\applications";
    const std::wstring config = dos_path(folders.substr(cut + 1, folders.size() - cut - 2));
    ::SHCreateDirectoryExW(nullptr, data.c_str(), nullptr);
    ::SHCreateDirectoryExW(nullptr, config.c_str(), nullptr);

    const std::wstring script = tmp.file(L"record-address");
    // Appending with >> keeps every start in order, one address per line, so a refused address
    // that was started anyway would show up ahead of the allowed one.
    std::ofstream(script.c_str(), std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << unix_path(record) << "'\n";
    ASSERT_EQ(UnixCommand("chmod +x '" + unix_path(script) + "'", tmp).wait(), 0);
    // The process id in the name keeps test processes running at the same time from sharing one
    // handler entry.
    const std::string name =
        "brimtala-test-browser-" + std::to_string(::GetCurrentProcessId()) + ".desktop";
    // ftp and file are registered even though the opener refuses them, so an address it let
    // through by mistake would still reach the recorder.
    const char* schemes[] = {"https", "http", "mailto", "tel", "ftp", "file"};
    desktop_ = data + L"\\" + os::to_utf16(name);
    std::ofstream desktop(desktop_.c_str(), std::ios::binary);
    // %u hands the address to the script as its first argument, which the script writes out as $1.
    desktop << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << unix_path(script)
            << " %u\nNoDisplay=true\nMimeType=";
    for (auto s : schemes) desktop << "x-scheme-handler/" << s << ";";
    desktop << "\n";
    // Closed before mimeapps.list names it, so the entry is complete on disk.
    desktop.close();
    mimeapps_ = config + L"\\mimeapps.list";
    // std::ofstream truncates, so the file holds only the [Default Applications] section written
    // below, with each scheme pointing at the entry by its file name.
    std::ofstream mimeapps(mimeapps_.c_str(), std::ios::binary);
    mimeapps << "[Default Applications]\n";
    for (auto s : schemes) mimeapps << "x-scheme-handler/" << s << "=" << name << "\n";
  }
  void TearDown() override {
    // The paths stay empty when SetUp stopped before naming them, so only files this fixture wrote
    // are deleted.
    if (!desktop_.empty()) ::DeleteFileW(desktop_.c_str());
    if (!mimeapps_.empty()) ::DeleteFileW(mimeapps_.c_str());
  }

  // The recorded addresses once one has arrived, or empty at the deadline.
  std::string opened() const {
    // Polls every 20 ms for up to 20 s and returns the first non-empty read whole; lines written
    // after that read are not waited for.
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string s;
    while ((s = read_file(record)).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return s;
  }

  TempFolder tmp;
  // record is the script's output file; desktop_ and mimeapps_ are the two registration files
  // TearDown removes.
  std::wstring record, desktop_, mimeapps_;
};

TEST_F(WinOpener, AnAllowedAddressReachesTheDefaultHandlerAndARefusedOneNothing) {
  testing_plugins::expect_only_the_allowed_address_opens([this] { return opened(); });
}

TEST_F(WinOpener, ThePageOperationAnswersNullOrTheRefusal) {
  auto plugin = make_opener_plugin();
  testing_plugins::expect_opener_page_calls(*plugin, [this] { return opened(); });
}

}  // namespace
