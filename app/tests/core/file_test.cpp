#include "platform/os/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include "support/temp_folder.h"
#endif

using namespace brimtala;
namespace fs = std::filesystem;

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

#ifndef _WIN32
// What is not a regular file is refused with one text, and is not opened on the way: opening a
// device can act by itself, and opening a pipe is seen by its writer.
TEST(File, WhatIsNotARegularFileIsRefusedWithoutBeingOpened) {
  const test::TempFolder temp("brimtala-file-test");
  const fs::path& dir = temp.path();
  const fs::path fifo = dir / "pipe.mp3", sock = dir / "socket.mp3", folder = dir / "folder.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Every open of these (but a handle that only names the path) shows here.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0);

  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {fifo, os::kNotRegularFile},
      {sock, os::kNotRegularFile},
      {"/dev/null", os::kNotRegularFile},
      {folder, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto f = os::File::open_read(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_EQ(f.error(), c.text) << c.path;
  }
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch, events, sizeof events);
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
    ADD_FAILURE() << "opened: " << (e->len ? e->name : folder.filename().c_str());
    at += ssize_t(sizeof(inotify_event) + e->len);
  }
  EXPECT_TRUE(n < 0 && errno == EAGAIN) << "nothing was to be opened";

  // A regular file beside them still opens.
  const fs::path mp3 = dir / "sound.mp3";
  {
    FILE* out = std::fopen(mp3.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
  }
  EXPECT_TRUE(os::File::open_read(mp3.string()).ok());

  ::close(watch);
  ::close(listener);
}
#endif
