#include "platform/os/error.h"

#include <unistd.h>

#include <cstring>

namespace brimtala::os {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may be a static text instead of buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

void write_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace brimtala::os
