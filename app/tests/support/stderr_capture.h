// Standard error of the whole process (fd 2; on Windows the process's standard error handle)
// redirected into a file while alive, for the lines that stream errors and failed mixes write.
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
#ifdef _WIN32
  void* saved_handle_ = nullptr;  // the process's standard error handle before
  void* file_ = nullptr;
#endif
};

}  // namespace brimtala::test
