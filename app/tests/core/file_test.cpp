#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/file.h"

using namespace brimtala;

TEST(File, OpenFailuresCarryTheSystemTextAndCode) {
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/nonexistent/brimtala.mp3", "No such file or directory (os error 2)"},
      {std::filesystem::temp_directory_path().string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto f = os::File::open_read(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_EQ(f.error(), c.text);
  }
}
