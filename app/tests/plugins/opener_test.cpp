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

// What the test browser recorded, once something has arrived. A handler wrongly started before
// then would have been started ahead of a last, allowed address opened now, so the record is
// read once that one has come too, and it is left out.
std::string opened_once_arrived() {
  if (!wait_until([] { return !opened().empty(); })) return {};
  const std::string last = "https://example.com/last\n";
  if (!open_url("https://example.com/last").ok()) return {};
  const auto ends_with_last = [&] {
    const std::string s = opened();
    return s.size() >= last.size() && s.compare(s.size() - last.size(), last.size(), last) == 0;
  };
  if (!wait_until(ends_with_last)) return {};
  const std::string s = opened();
  return s.substr(0, s.size() - last.size());
}

TEST(Opener, AnAllowedAddressReachesTheDefaultHandlerAndARefusedOneNothing) {
  testing_plugins::expect_only_the_allowed_address_opens(opened_once_arrived);
}

TEST(Opener, ThePageOperationAnswersNullOrTheRefusal) {
  fs::remove(record_file());
  auto plugin = make_opener_plugin();
  testing_plugins::expect_opener_page_calls(*plugin, opened_once_arrived);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  install_test_browser();
  int rc = RUN_ALL_TESTS();
  fs::remove_all(g_root);
  return rc;
}
