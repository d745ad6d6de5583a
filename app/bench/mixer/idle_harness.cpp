// The mixer configured with a microphone and a virtual device and nothing playing, for as long
// as standard input stays open: what the program's mix costs while it waits.
//   mixer_idle_harness MICROPHONE VIRTUAL_DEVICE   (on the test desktop; see mixer_idle_cpu)
#include <unistd.h>

#include <cstdio>

#include "running_mix.h"

using namespace brimtala;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mixer_idle_harness MICROPHONE VIRTUAL_DEVICE\n");
    return 2;
  }
  bench::RunningMix mix;
  if (const Status st = mix.configure(argv[1], argv[2]); !st) {
    std::fprintf(stderr, "configure: %s\n", st.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
