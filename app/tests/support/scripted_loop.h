// An event loop for tests, scripted: posted work waits until the test runs it, scripts the core
// evaluates in the page are recorded, and work posted for later is kept but never run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/core.h"

namespace brimtala::test {

class ScriptedLoop final : public framework::MainThread {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  uint64_t post_after(unsigned, std::function<void()> fn) override {
    later.emplace(next_later, std::move(fn));
    return next_later++;
  }
  void cancel_post(uint64_t id) override { later.erase(id); }
  // Runs what is posted, including what that work posts, until nothing is left.
  void run_posted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  std::vector<std::string> scripts;                 // loop thread only
  std::map<uint64_t, std::function<void()>> later;  // posted for later, never run here
  uint64_t next_later = 1;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace brimtala::test
