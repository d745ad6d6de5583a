// Standard error of the whole process (fd 2) redirected into a file while alive, for the lines
// that stream errors and failed mixes write; and a poll with a deadline.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace brimtala::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // passes on what was caught, so a failing run still shows it
  StderrCapture(const StderrCapture&) = delete;
  std::string text() const;
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline) const;

 private:
  int saved_ = -1;
  std::string path_;
};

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
