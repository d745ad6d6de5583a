// Starting the shell's own threads with an explicit stack size, and optionally a name, through
// pthreads, so that a failure comes back as the system's error text instead of an exception.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace brimtala {

inline constexpr size_t kConfigThreadStack = 8u * 1024 * 1024;  // configuration building
inline constexpr size_t kWorkerThreadStack = 2u * 1024 * 1024;  // engine and mixer threads

struct ThreadOptions {
  size_t stack_size = kWorkerThreadStack;
  std::string name;  // at most 15 bytes; empty: unnamed
  bool detached = true;
};

// Starts `body` on a new thread. A joinable thread (detached = false) is joined by `join_thread`
// with the id handed back; a detached one is never waited for. Err holds the system's error text.
Result<unsigned long> start_thread(const ThreadOptions& options, std::function<void()> body);
void join_thread(unsigned long id);

// Runs `body` on a joinable thread with the given options and waits for it to end.
Status run_on_thread(const ThreadOptions& options, std::function<void()> body);

}  // namespace brimtala
