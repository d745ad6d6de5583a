// The asynchronous task runtime: a small fixed pool of worker threads. A task that waits for a
// worker's reply must not block a pool thread: it hands a continuation to the reply channel
// (sync::ReplyReceiver::then) and returns. Pure C++; no GTK here.
#pragma once

#include <functional>

namespace brimtala::framework {

// Runs `task` on a pool thread, soon. Callable from any thread.
void spawn_task(std::function<void()> task);

}  // namespace brimtala::framework
