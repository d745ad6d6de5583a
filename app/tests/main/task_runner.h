// The task runtime for tests: each task on a thread of its own, all joined at the end, with a
// count of the tasks still running.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brimtala::testing {

class TaskRunner {
 public:
  ~TaskRunner() { join_all(); }

  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      ++running_;
      ++spawned_;
      threads_.emplace_back([this, task = std::move(task)] {
        task();
        --running_;
      });
    };
  }

  int running() const { return running_; }
  int spawned() const { return spawned_; }

  // Tasks may spawn tasks, so this goes on until none is left.
  void join_all() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
  std::atomic<int> spawned_{0};
};

}  // namespace brimtala::testing
