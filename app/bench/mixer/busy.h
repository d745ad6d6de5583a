// A benchmark's run: its length and its load, processes that spin for the whole run.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace brimtala::bench {

struct Run {
  double minutes = 10.0;
  unsigned busy = 0;  // processes to spin
};

// [MINUTES=10] [busy[=N]]; busy alone is twice the cores.
inline Run parse_run(int argc, char** argv) {
  Run r;
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "busy", 4) == 0) {
      r.busy = argv[k][4] == '=' ? static_cast<unsigned>(std::atoi(argv[k] + 5))
                                 : 2 * std::thread::hardware_concurrency();
    } else {
      r.minutes = std::atof(argv[k]);
    }
  }
  return r;
}

// For a run's head line: the load this run puts on the machine itself.
inline std::string load_description(unsigned busy) {
  if (!busy) return "no load of our own";
  return std::to_string(busy) + " spinning processes on " +
         std::to_string(std::thread::hardware_concurrency()) + " cores";
}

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
