#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brimtala::os {

namespace {

// Regular files only.
Status check_type(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{os_error_text(errno)};
  // A directory opens on Linux but cannot be read; report it as the read would.
  if (S_ISDIR(st.st_mode)) return Err{os_error_text(EISDIR)};
  // Pipes, sockets and devices can block a read for ever or never end.
  if (!S_ISREG(st.st_mode)) return Err{kNotRegularFile};
  return ok();
}

}  // namespace

Result<File> File::open_read(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err{"path contains an interior nul byte"};
  // The type is known before anything is opened for reading: opening a device can act by itself
  // (a tape rewinds, a line is raised), and a socket cannot be opened at all. A path-only handle
  // opens nothing.
  int probe;
  do probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  while (probe < 0 && errno == EINTR);
  if (probe < 0) return Err{os_error_text(errno)};
  Status type = check_type(probe);
  ::close(probe);
  if (!type) return Err{type.error()};

  int fd;
  // Non-blocking, and the type checked again on what was opened: the path may have been
  // replaced by a pipe since, whose open must not wait for a writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{os_error_text(errno)};
  if (Status s = check_type(fd); !s) {
    ::close(fd);
    return Err{s.error()};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::read(std::span<uint8_t> into) {
  for (;;) {
    ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err{os_error_text(errno)};
  }
}

Result<int64_t> File::seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return Err{os_error_text(errno)};
  return static_cast<int64_t>(r);
}

Result<int64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Err{os_error_text(errno)};
  return static_cast<int64_t>(st.st_size);
}

}  // namespace brimtala::os
