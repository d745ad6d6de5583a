// What Decoder (decoder.h, decoder.cpp) asks of the backend that decodes: FFmpeg's (ffmpeg/), on
// Windows Media Foundation's (mf/). The facade keeps the read position; a backend decodes block by
// block into a buffer of its own.
//
// Threads: as Decoder's; one thread at a time, moved between threads with the decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/os/file.h"
#include "platform/result.h"

namespace brimtala::audio {

class DecoderImpl {
 public:
  // Each opens its input up to the first decoded audio, whose block is then in block(). The
  // errors are those decoder.h names. Defined by the backend that is built.
  static Result<std::unique_ptr<DecoderImpl>> from_file(os::File file);
  // `bytes` must outlive the decoder.
  static Result<std::unique_ptr<DecoderImpl>> from_memory(std::span<const uint8_t> bytes);

  DecoderImpl() = default;
  DecoderImpl(const DecoderImpl&) = delete;
  DecoderImpl& operator=(const DecoderImpl&) = delete;
  virtual ~DecoderImpl() = default;

  virtual uint16_t channels() const = 0;
  virtual uint32_t sample_rate() const = 0;
  virtual std::optional<uint64_t> duration_frames() const = 0;
  // Decodes until the next block of samples is in block(); false when the sequence has ended.
  virtual bool decode_block() = 0;
  // Valid until the next decode_block().
  virtual std::span<const int16_t> block() const = 0;
};

}  // namespace brimtala::audio
