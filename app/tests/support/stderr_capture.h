// Standard error of the whole process (fd 2) redirected into a file while alive, for the lines
// that stream errors and failed mixes write.
#pragma once

#include <chrono>
#include <string>

#include "support/eventually.h"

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

}  // namespace brimtala::test
