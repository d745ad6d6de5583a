// Files opened for reading, with the operating system's error text in the form
// "<message> (os error <code>)" (error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/os/error.h"
#include "platform/result.h"

namespace brimtala::os {

// The error of a path that names a pipe, socket or device rather than a file.
inline constexpr const char* kNotRegularFile = "Not a regular file (a pipe, socket or device)";

class File {
 public:
  // Regular files only: a directory answers the read error of one, anything else that is not a
  // regular file kNotRegularFile, at once (opening never waits for a pipe's writer).
  static Result<File> open_read(const std::string& path);
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  ~File();

  // Bytes read (0 at the end), or the error text.
  Result<size_t> read(std::span<uint8_t> into);
  // Absolute seek; whence as lseek. Gives the new offset.
  Result<int64_t> seek(int64_t offset, int whence);
  Result<int64_t> size() const;
  int fd() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brimtala::os
