// The URL opener against GIO's real handler lookup: a test "browser" registered the XDG way
// (a .desktop file and mimeapps.list) records every address it is started with.
#include "platform/plugins/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "page_calls.h"
#include "platform/framework/framework.h"
#include "platform/plugins/plugins.h"

using namespace brimtala;
using namespace brimtala::plugins;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path g_root;

fs::path record_file() { return g_root / "opened.txt"; }

std::string opened() {
  std::ifstream in(record_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Before GIO first looks: it reads the XDG folders once.
void install_test_browser() {
  char tmpl[] = "/tmp/brimtala-opener-test.XXXXXX";
  g_root = mkdtemp(tmpl);
  const fs::path data = g_root / "data", config = g_root / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path script = g_root / "record-address";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_file().string()
                        << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const char* schemes[] = {"https", "http", "mailto", "tel", "ftp", "file", "javascript"};
  std::ofstream desktop(data / "applications" / "brimtala-test-browser.desktop");
  desktop << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
          << " %u\nNoDisplay=true\nMimeType=";
  for (auto s : schemes) desktop << "x-scheme-handler/" << s << ";";
  desktop << "\n";
  desktop.close();
  std::ofstream mimeapps(config / "mimeapps.list");
  mimeapps << "[Default Applications]\n";
  for (auto s : schemes) mimeapps << "x-scheme-handler/" << s << "=brimtala-test-browser.desktop\n";
  mimeapps.close();
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", data.c_str(), 1);  // no system handler may answer instead
}

TEST(Opener, AnAllowedAddressReachesTheDefaultHandlerAndARefusedOneNothing) {
  auto refused = open_url("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the address 'file:///etc/passwd' is not allowed to be opened: only mailto:, tel:, "
            "http:// and https:// addresses are");
  auto r = open_url("https://vb-audio.com/Cable/?a=1&b=2");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(wait_until([] { return !opened().empty(); }));
  std::this_thread::sleep_for(200ms);  // a wrongly launched handler would have written by now
  EXPECT_EQ(opened(), "https://vb-audio.com/Cable/?a=1&b=2\n");
}

TEST(Opener, ThePageOperationAnswersNullOrTheRefusal) {
  fs::remove(record_file());
  auto plugin = make_opener_plugin();
  EXPECT_EQ(plugin->name(), "opener");
  testing_plugins::expect_answered_at_once(*plugin, testing_plugins::opener_page_calls());
  ASSERT_TRUE(wait_until([] { return !opened().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened(), "mailto:team@olvren.studio\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  install_test_browser();
  int rc = RUN_ALL_TESTS();
  fs::remove_all(g_root);
  return rc;
}
