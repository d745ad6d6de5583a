// The bytes of a sound, read at any offset: a file the program opened itself, or memory. The
// content check and the stream handed to Media Foundation both read through it. Not thread-safe:
// its owner serialises the calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/os/file.h"
#include "platform/result.h"

namespace brimtala::audio::mf {

class Bytes {
 public:
  virtual ~Bytes() = default;
  // Up to into.size() bytes from `offset`; fewer only at the end. Errors are the system's text.
  virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> into) = 0;
  virtual Result<uint64_t> size() = 0;
};

class FileBytes final : public Bytes {
 public:
  explicit FileBytes(os::File file) : file_(std::move(file)) {}

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> into) override {
    if (offset != pos_) {
      auto s = file_.seek(static_cast<int64_t>(offset), SEEK_SET);
      if (!s.ok()) return Err{s.error()};
      pos_ = offset;
    }
    size_t done = 0;
    while (done < into.size()) {
      auto n = file_.read(into.subspan(done));
      if (!n.ok()) {
        // The position is unknown after a failed read.
        pos_ = UINT64_MAX;
        return Err{n.error()};
      }
      if (n.value() == 0) break;
      done += n.value();
    }
    pos_ += done;
    return done;
  }

  Result<uint64_t> size() override {
    if (!size_) {
      auto s = file_.size();
      if (!s.ok()) return Err{s.error()};
      size_ = static_cast<uint64_t>(s.value());
    }
    return *size_;
  }

 private:
  os::File file_;
  uint64_t pos_ = UINT64_MAX;  // unknown: the first read seeks
  std::optional<uint64_t> size_;
};

class MemoryBytes final : public Bytes {
 public:
  explicit MemoryBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> into) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = std::min<size_t>(into.size(), bytes_.size() - offset);
    std::memcpy(into.data(), bytes_.data() + offset, n);
    return n;
  }

  Result<uint64_t> size() override { return uint64_t{bytes_.size()}; }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace brimtala::audio::mf
