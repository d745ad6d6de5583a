// The mixer configured with a microphone and a virtual device and nothing playing, for as long
// as standard input stays open: what the program's mix costs while it waits.
//   mixer_idle_harness MICROPHONE VIRTUAL_DEVICE   (on the test desktop; see mixer_idle_cpu)
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "mixer/streams.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

using namespace brimtala;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mixer_idle_harness MICROPHONE VIRTUAL_DEVICE\n");
    return 2;
  }
  auto shared = std::make_shared<mixer::MixerShared>();
  auto [tx, rx] = sync::channel<MixerCommand>();
  std::thread thread(mixer::run_mixer, std::move(rx), shared);
  auto [reply, answer] = sync::oneshot<Status>();
  (void)tx.send(mixer::Configure{argv[1], argv[2], std::move(reply)});
  const Status st = std::move(answer).recv().value();
  if (!st) {
    std::fprintf(stderr, "configure: %s\n", st.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  { auto gone = std::move(tx); }
  thread.join();
  return 0;
}
