#pragma once
// What a backend of the device layer puts behind `Stream`: one object per open stream, owned by
// its `Stream`, which forwards to it. The contract of each call is `Stream`'s (device.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/audio/device.h"

namespace brimtala::audio {

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual Status play() = 0;
  virtual void close() = 0;
  virtual void set_paused(bool paused) = 0;
  virtual const StreamRequest& request() const = 0;
  virtual Result<uint32_t> latency_us() const = 0;
  // A backend that cannot write over what it queued keeps queueing behind it.
  virtual void rewrite() {}
  void set_rewrite(Rewrite r) { rewrite_ = std::move(r); }

 protected:
  Rewrite rewrite_;  // set before play(); device thread afterwards
};

// The backend's builder of both directions (device.h's two builders); the callback of the other
// direction is empty.
Result<Stream> build_stream(const Device& device, const StreamRequest& req, bool output,
                            OutputCallback out, InputCallback in, ErrorCallback error);

// Device thread: the data callback fills a device buffer of `samples` samples. No device format
// is unsigned 16-bit, so u16 travels as s16, offset in place afterwards.
inline void fill_from_callback(OutputCallback& cb, void* data, size_t samples) {
  switch (cb.index()) {
    case 0:
      std::get<0>(cb)(std::span<float>(static_cast<float*>(data), samples));
      break;
    case 1:
      std::get<1>(cb)(std::span<int16_t>(static_cast<int16_t*>(data), samples));
      break;
    default: {
      auto* u = static_cast<uint16_t*>(data);
      std::get<2>(cb)(std::span<uint16_t>(u, samples));
      for (size_t i = 0; i < samples; ++i) u[i] ^= 0x8000;
      break;
    }
  }
}

// The sample format a stream's data callback takes, by the alternative it holds.
template <class Callbacks>
SampleFormat format_of(const Callbacks& cb) {
  switch (cb.index()) {
    case 0:
      return SampleFormat::F32;
    case 1:
      return SampleFormat::I16;
    default:
      return SampleFormat::U16;
  }
}

}  // namespace brimtala::audio
