/*
 * Runs a body on a new thread with the given stack size and name and waits for it, forcing the
 * thread joinable whatever the options say.
 */
#include "platform/os/thread.h"

namespace brimtala::os {

Status run_on_thread(const ThreadOptions& options, std::function<void()> body) {
  ThreadOptions joinable = options;
  joinable.detached = false;
  auto id = start_thread(joinable, std::move(body));
  if (!id) return Err{id.error()};
  join_thread(id.value());
  return ok();
}

}  // namespace brimtala::os
