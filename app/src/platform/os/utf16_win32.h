// UTF-8 inside the program, UTF-16 only at the Win32 API: the two conversions, for the Windows
// side of every platform folder. Text that is not valid in its encoding is replaced (U+FFFD), never
// cut short.
#pragma once

#include <string>
#include <string_view>

namespace brimtala::os {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace brimtala::os
