// Decoders for sound files and in-memory sound data, over FFmpeg. The format is recognised from
// the content alone (no file-name hint). A decoder yields interleaved signed 16-bit samples at the
// channel count and rate known when it was opened.
//
// Threads: a decoder is used by one thread at a time; it may be moved between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/audio/source.h"
#include "platform/os/file.h"
#include "platform/result.h"

namespace brimtala::audio {

namespace text {
inline constexpr const char* kUnrecognizedFormat = "Unrecognized format";
inline constexpr const char* kNoStreams = "No streams";
}  // namespace text

class DecoderImpl;

class Decoder final : public Source {
 public:
  // Reads the head of the file through an 8 KiB buffered reader while it is created.
  // Errors: "Unrecognized format" (no reader, or no decoder for the codec), "No streams"
  // (no audio track), else FFmpeg's own message.
  static Result<std::unique_ptr<Decoder>> from_file(os::File file);
  // `bytes` must outlive the decoder.
  static Result<std::unique_ptr<Decoder>> from_memory(std::span<const uint8_t> bytes);

  ~Decoder() override;

  uint16_t channels() const override;
  uint32_t sample_rate() const override;
  size_t read(std::span<int16_t> out) override;
  // The next sample of the interleaved sequence, or nullopt at its end. The sequence ends at the
  // end of the stream, at a read failure, and when a packet and the three after it fail to decode.
  std::optional<int16_t> next_sample();

 private:
  explicit Decoder(std::unique_ptr<DecoderImpl> impl);
  std::unique_ptr<DecoderImpl> impl_;
};

}  // namespace brimtala::audio
