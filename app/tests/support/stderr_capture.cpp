/*
 * Points the process's standard error at a temporary file for the object's lifetime, and reads it
 * back by reopening the file by path. The destructor restores the original target and writes the
 * caught text to it. `saved_` doubles as the success flag: it stays -1 when setup fails, and the
 * destructor then does nothing.
 */
#include "support/stderr_capture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include "platform/os/utf16_win32.h"
#endif

namespace brimtala::test {

#ifdef _WIN32
// The program writes its lines to the standard error handle, which is what is swapped here.
StderrCapture::StderrCapture() {
  wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
  // GetTempFileNameW with 0 creates the file; CREATE_ALWAYS below truncates it.
  if (!::GetTempPathW(MAX_PATH + 1, dir) || !::GetTempFileNameW(dir, L"bse", 0, name)) return;
  HANDLE f =
      ::CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  path_ = os::to_utf8(name);
  // Flushing first sends earlier buffered output to the old target.
  std::fflush(stderr);
  saved_handle_ = ::GetStdHandle(STD_ERROR_HANDLE);
  file_ = f;
  ::SetStdHandle(STD_ERROR_HANDLE, f);
  // Windows keeps no descriptor here, so 0 only marks that setup succeeded.
  saved_ = 0;
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  ::SetStdHandle(STD_ERROR_HANDLE, saved_handle_);
  ::CloseHandle(file_);
  // Read after closing, so every write is in the file.
  const std::string caught = text();
  std::fputs(caught.c_str(), stderr);
  ::DeleteFileW(os::to_utf16(path_).c_str());
}

std::string StderrCapture::text() const {
  std::ifstream in(std::filesystem::path(os::to_utf16(path_)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#else

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/brimtala-stderr.XXXXXX";
  // mkstemp fills in the XXXXXX in `tmpl` and opens the new file.
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return;
  path_ = tmpl;
  std::fflush(stderr);
  // The duplicate keeps the original target. Once fd 2 points at the file, the extra descriptor is
  // closed.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  // Flushing pushes stdio-buffered text into the file before fd 2 switches back.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  const std::string caught = text();
  std::fputs(caught.c_str(), stderr);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#endif

bool StderrCapture::wait_for(const std::string& needle, std::chrono::milliseconds deadline) const {
  return eventually(
      [&] {
        // Flushes on each poll so text still held in stdio's buffer reaches the file before it is
        // read.
        std::fflush(stderr);
        return text().find(needle) != std::string::npos;
      },
      deadline);
}

}  // namespace brimtala::test
