// The operating system's error texts and the one way a line reaches standard error.
// Callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brimtala::os {

// "No such file or directory (os error 2)"
std::string os_error_text(int code);

// `text` and a newline in one write, so that lines of concurrent threads do not interleave. A
// missing standard error is no further failure.
void write_error_line(std::string_view text);

}  // namespace brimtala::os
