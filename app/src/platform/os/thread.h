// Threads with an explicit stack size, and optionally a name, so that a failure comes back as the
// system's error text instead of an exception; the calling thread's name. Callable from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace brimtala::os {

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

// Names the calling thread (15 bytes at most, else it stays unnamed), for debuggers and crash
// lines.
void name_this_thread(const std::string& name);
// The calling thread's name; "<unnamed>" when it has none the system will tell.
std::string this_thread_name();

}  // namespace brimtala::os
