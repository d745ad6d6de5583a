/*
 * Runs submitted functions on four detached worker threads that share one mutex-guarded FIFO
 * queue. spawn_task ignores empty functions and pushes the rest. Each worker sleeps on the
 * condition variable until the queue is non-empty, pops the front task and runs it with the lock
 * released. The pool is built on first use and is never destroyed.
 */
#include "platform/framework/tasks.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fatal.h"
#include "platform/os/thread.h"

namespace brimtala::framework {

namespace {
constexpr int kWorkers = 4;

class Pool {
 public:
  Pool() {
    for (int i = 0; i < kWorkers; ++i) {
      std::thread t;
      try {
        t = std::thread([this, i] { work(i); });
      } catch (const std::system_error& e) {
        // A pool without its workers would queue tasks that never run, so a failed spawn ends the
        // process.
        fatal(std::string("failed to spawn thread: ") + e.what());
      }
      // The process ends without joining them, like the other workers.
      t.detach();
    }
  }

  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    // Notifying after the lock is released lets the woken worker take the lock at once.
    cv_.notify_one();
  }

 private:
  void work(int index) {
    std::string name = "task-" + std::to_string(index);
    os::name_this_thread(name);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        // The predicate makes a spurious wakeup, or a task taken first by another worker, go back
        // to waiting.
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so other workers keep taking tasks while this one runs.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

Pool& pool() {
  // Never destroyed: detached workers may still be waiting on it at exit.
  static Pool* p = new Pool;
  return *p;
}
}  // namespace

void spawn_task(std::function<void()> task) {
  if (!task) return;
  pool().push(std::move(task));
}

}  // namespace brimtala::framework
