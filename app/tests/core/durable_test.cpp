// A save counts as done only once the new file, then its name in the folder, are on the disk:
// the system calls in their order, and the answer when any of them fails.
#include "platform/os/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/durable_posix.h"
#include "platform/os/error.h"
#include "support/temp_folder.h"

using namespace brimtala;
namespace fs = std::filesystem;

namespace {

// Names of the hooked disk calls in the order they ran, cleared before each save.
std::vector<std::string> g_calls;
std::string g_failing;  // the call to fail with EIO

// Records the call and, when it is the chosen one, sets errno to EIO and reports failure, so the
// hook returns -1 without making the real call.
bool fails(const std::string& call) {
  g_calls.push_back(call);
  if (call != g_failing) return false;
  errno = EIO;
  return true;
}

// fstat tells the folder's handle from the file's, since both come through the same sync hook.
int recorded_sync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  if (fails(S_ISDIR(st.st_mode) ? "sync folder" : "sync file")) return -1;
  return ::fsync(fd);
}
int recorded_rename(const char* from, const char* to) {
  return fails("rename") ? -1 : ::rename(from, to);
}
int recorded_open_folder(const char* path) {
  return fails("open folder") ? -1 : ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WriteWhole : public ::testing::Test {
 protected:
  // Swaps the process-wide disk hooks for the recording ones; TearDown puts the saved ones back so
  // later tests use the real calls.
  void SetUp() override {
    saved = os::disk_calls();
    os::disk_calls() = {recorded_sync, recorded_rename, recorded_open_folder};
    g_calls.clear();
  }
  void TearDown() override { os::disk_calls() = saved; }
  // Declared before dir, which is initialised from it; members initialise in declaration order.
  test::TempFolder folder{"brimtala-durable-test"};
  const fs::path dir = folder.path();
  os::DiskCalls saved{};
};

TEST_F(WriteWhole, TheFileThenItsNameReachTheDiskAndAnyFailureIsTheAnswer) {
  const std::vector<std::string> all = {"sync file", "rename", "open folder", "sync folder"};
  struct Case {
    std::string failing;  // none when empty
    std::vector<std::string> calls;
    std::string content_after;  // the old file stays until the rename
  };
  // A failure after the rename leaves the new content on disk, yet the save must still be answered
  // as failed.
  const Case cases[] = {
      {"", all, "new"},
      {"sync file", {"sync file"}, "old"},
      {"rename", {"sync file", "rename"}, "old"},
      {"open folder", {"sync file", "rename", "open folder"}, "new"},
      {"sync folder", all, "new"},
  };
  const fs::path file = dir / "brimtala-store.json";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << "old";
    g_calls.clear();
    g_failing = c.failing;
    Status s = os::write_whole(file, "new");
    EXPECT_EQ(g_calls, c.calls) << "failing " << c.failing;
    if (c.failing.empty())
      EXPECT_TRUE(s.ok()) << s.error();
    else if (s.ok())
      ADD_FAILURE() << "a save whose " << c.failing << " failed was answered done";
    else
      EXPECT_EQ(s.error(), "failed to save " + file.string() + ": " + os::os_error_text(EIO));
    EXPECT_EQ(slurp(file), c.content_after) << "failing " << c.failing;
    // Only the store file remains, so no temporary is left behind whichever call fails.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"brimtala-store.json"}) << "failing " << c.failing;
  }
}

}  // namespace
