#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/file.h"

using namespace brimtala;

TEST(File, OpenFailuresCarryTheSystemTextAndCode) {
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
#ifdef _WIN32
      // The system's own wording differs between Windows versions and Wine; the code does not.
      {"C:\\nonexistent\\brimtala.mp3", os::os_error_text(3)},  // ERROR_PATH_NOT_FOUND
      {"C:\\brimtala-missing.mp3", os::os_error_text(2)},         // ERROR_FILE_NOT_FOUND
      {std::filesystem::temp_directory_path().string(), os::os_error_text(5)},  // a folder
      {"NUL", os::kNotRegularFile},
#else
      {"/nonexistent/brimtala.mp3", "No such file or directory (os error 2)"},
      {std::filesystem::temp_directory_path().string(), "Is a directory (os error 21)"},
#endif
  };
  for (const auto& c : cases) {
    auto f = os::File::open_read(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_EQ(f.error(), c.text);
  }
}
