/*
 * Reports the message, the calling thread's name and the caller's file and line on standard error,
 * then aborts the process.
 */
#include "platform/fatal.h"

#include <cstdlib>
#include <string>

#include "platform/os/error.h"
#include "platform/os/thread.h"

namespace brimtala {

void fatal(std::string_view message, std::source_location where) {
  // The message begins on a line of its own, after the position's "file:line:".
  os::write_error_line("thread '" + os::this_thread_name() + "' panicked at " + where.file_name() +
                       ":" + std::to_string(where.line()) + ":\n" + std::string(message));
  std::abort();
}

}  // namespace brimtala
