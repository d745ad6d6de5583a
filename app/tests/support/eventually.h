// Polling with a deadline, for conditions that a device thread or another process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace brimtala::test {

// Polls `cond` every 5 ms until it holds or the deadline passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brimtala::test
