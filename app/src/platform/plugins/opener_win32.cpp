#include <windows.h>
// clang-format off
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/os/com_win32.h"
#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"
#include "platform/plugins/opener.h"

namespace brimtala::plugins {

bool is_letter_or_digit(char32_t c) {
  if (c > 0xFFFF) return false;  // the system classifies one UTF-16 unit at a time
  const wchar_t unit = wchar_t(c);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return false;
  return (type & (C1_ALPHA | C1_DIGIT)) != 0;
}

Status open_url(std::string_view url) {
  if (auto allowed = opener_check(url); !allowed) return allowed;
  const std::wstring w = os::to_utf16(url);
  // The shell may hand the address on through COM.
  const os::ComScope com(os::Apartment::Single);
  // Above 32 is success; at or below it the value is the old WinExec code, and the reason is
  // in GetLastError.
  const auto r =
      INT_PTR(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD error = r <= 32 ? ::GetLastError() : 0;
  if (r <= 32) {
    return Err{"failed to open " + std::string(url) + ": " +
               (error ? os::os_error_text(int(error)) : "no program opens such addresses")};
  }
  return ok();
}

}  // namespace brimtala::plugins
