// On the test desktop each test process gets an X server of its own: the keyboard, its focus and
// its grabs are one per server, and a window that a test in another process opens meanwhile must
// not take them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "x11_test_support.h"

namespace {

class OwnXServer {
 public:
  // Starts Xvfb on a display it finds free itself and points DISPLAY at it.
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(fds[0]);
      // Goes with this process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // It reports each display it finds taken on its way to a free one.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-ac", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  ~OwnXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  OwnXServer server;
  if (std::getenv("BRIMTALA_TEST_DESKTOP") && !GTEST_FLAG_GET(list_tests) && !server.start()) {
    std::fprintf(stderr, "could not start an X server of this test's own (Xvfb)\n");
    return 1;
  }
  brimtala::testing_x11::init_gtk(&argc, &argv);
  return RUN_ALL_TESTS();
}
