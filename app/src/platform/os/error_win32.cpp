/*
 * Windows forms of the error helpers: a system error code becomes its message in UTF-8 with the
 * code appended, and a line goes to standard error as UTF-16 on a console or as UTF-8 bytes to a
 * file or pipe.
 */
#include "platform/os/error.h"

#include <windows.h>

#include "platform/os/utf16_win32.h"

namespace brimtala::os {

std::string os_error_text(int code) {
  const DWORD error = static_cast<DWORD>(code);
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // n counts characters without the terminator; on failure buf stays null and n is 0, giving an
  // empty text.
  std::wstring text(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  // The system's texts end in a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  // Codes the system has no message for fall back to "Unknown error".
  std::string message = text.empty() ? "Unknown error" : to_utf8(text);
  return message + " (os error " + std::to_string(code) + ")";
}

void write_error_line(std::string_view text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  std::string line(text);
  line += '\n';
  // A console shows UTF-16 whatever its code page; a file or pipe gets the UTF-8 bytes.
  DWORD mode = 0;
  if (::GetConsoleMode(err, &mode)) {
    const std::wstring wide = to_utf16(line);
    DWORD written = 0;
    ::WriteConsoleW(err, wide.data(), DWORD(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  ::WriteFile(err, line.data(), DWORD(line.size()), &written, nullptr);
}

}  // namespace brimtala::os
