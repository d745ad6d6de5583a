// Preloaded into the program by one test: a sync of a file whose path holds
// BRIMTALA_HOLD_SYNC_NAME waits, as a save to a folder that has stopped answering does, until the
// FIFO BRIMTALA_HOLD_SYNC_FIFO has been opened for writing and closed again. The file
// BRIMTALA_HOLD_SYNC_FIFO.held tells the test that a save is being held.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool held_path(int fd, const char* name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strstr(target, name) != nullptr;
}

void hold(const char* fifo) {
  const std::string marker = std::string(fifo) + ".held";
  if (int m = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); m >= 0) ::close(m);
  int f = ::open(fifo, O_RDONLY | O_CLOEXEC);
  if (f < 0) return;
  char buf[64];
  while (::read(f, buf, sizeof buf) > 0) {
  }
  ::close(f);
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  const char* name = std::getenv("BRIMTALA_HOLD_SYNC_NAME");
  const char* fifo = std::getenv("BRIMTALA_HOLD_SYNC_FIFO");
  if (name && *name && fifo && *fifo && held_path(fd, name)) hold(fifo);
  return real(fd);
}
