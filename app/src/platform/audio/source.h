// A sound source as the playback layer pulls it: interleaved signed 16-bit samples at a fixed
// channel count and rate. read() may block on I/O, so the playback layer calls it off the device
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brimtala::audio {

class Source {
 public:
  virtual ~Source() = default;
  virtual uint16_t channels() const = 0;
  virtual uint32_t sample_rate() const = 0;
  // Fills up to out.size() samples and gives how many; 0 means the source has ended.
  virtual size_t read(std::span<int16_t> out) = 0;
};

}  // namespace brimtala::audio
