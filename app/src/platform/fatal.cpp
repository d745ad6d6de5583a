#include "platform/fatal.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brimtala {

void fatal(std::string_view message, std::source_location where) {
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string line = "thread '" + std::string(name) + "' panicked at " + where.file_name() + ":" +
                     std::to_string(where.line()) + ":\n" + std::string(message) + "\n";
  // A missing standard error is no further failure.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace brimtala
