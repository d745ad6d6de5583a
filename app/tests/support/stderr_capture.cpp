#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brimtala::test {

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/brimtala-stderr.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return;
  path_ = tmpl;
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  const std::string caught = text();
  std::fputs(caught.c_str(), stderr);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool StderrCapture::wait_for(const std::string& needle, std::chrono::milliseconds deadline) const {
  return eventually(
      [&] {
        std::fflush(stderr);
        return text().find(needle) != std::string::npos;
      },
      deadline);
}

}  // namespace brimtala::test
