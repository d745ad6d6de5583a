#include "platform/os/file.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/os/utf16_win32.h"

namespace brimtala::os {
namespace {

// Kernel handles are 32-bit values on 64-bit Windows too (HandleToLong), so the int that holds a
// descriptor on POSIX holds the handle here.
HANDLE handle_of(int fd) { return LongToHandle(fd); }

Err last_error() { return Err{os_error_text(int(::GetLastError()))}; }

}  // namespace

Result<File> File::open_read(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err{"path contains an interior nul byte"};
  // A folder fails here as Windows refuses to open one for reading ("Access is denied").
  HANDLE h = ::CreateFileW(to_utf16(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // Pipes and character devices (NUL, CON, COM1) can block a read for ever or never end.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return Err{kNotRegularFile};
  }
  return File(HandleToLong(h));
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
}

Result<size_t> File::read(std::span<uint8_t> into) {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(into.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd_), into.data(), want, &got, nullptr)) return last_error();
  return static_cast<size_t>(got);
}

Result<int64_t> File::seek(int64_t offset, int whence) {
  // SEEK_SET, SEEK_CUR and SEEK_END are FILE_BEGIN, FILE_CURRENT and FILE_END.
  static_assert(SEEK_SET == FILE_BEGIN && SEEK_CUR == FILE_CURRENT && SEEK_END == FILE_END);
  LARGE_INTEGER to{}, now{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(handle_of(fd_), to, &now, DWORD(whence))) return last_error();
  return static_cast<int64_t>(now.QuadPart);
}

Result<int64_t> File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(handle_of(fd_), &n)) return last_error();
  return static_cast<int64_t>(n.QuadPart);
}

}  // namespace brimtala::os
