// Processes that spin for a benchmark's whole run, to load the machine.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace brimtala::bench {

inline std::vector<pid_t> spin(unsigned n) {
  std::vector<pid_t> pids;
  for (unsigned k = 0; k < n; ++k) {
    const pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (uint64_t x = 0;; ++x) asm volatile("" : "+r"(x));
    }
    if (p > 0) pids.push_back(p);
  }
  return pids;
}

inline void stop_spinning(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

}  // namespace brimtala::bench
