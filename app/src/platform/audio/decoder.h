// Decoders for sound files and in-memory sound data, over FFmpeg (ffmpeg/), on Windows over Media
// Foundation (mf/). The format is recognised from the content alone (no file-name hint). A decoder
// yields interleaved signed 16-bit samples at the channel count and rate of the first decoded
// audio; both stay fixed even when the stream changes part-way (later audio is converted to them).
//
// Formats: whatever FFmpeg decodes here, among them WAV (integer and float PCM, A-law, mu-law,
// Microsoft and IMA ADPCM), FLAC, MP3, AAC in ADTS and in MP4/M4A, ALAC, Ogg Vorbis and Ogg Opus,
// with one exception kept on purpose: MPEG audio layer 1 and layer 2 streams are refused with
// "Unrecognized format", as the product has never played them. The Windows build takes only what
// stock Windows decodes (mf/content.h): WAV in PCM, float, A-law, mu-law and Microsoft ADPCM, FLAC,
// MP3, and AAC in ADTS and MP4 (and ALAC); anything else is "Unrecognized format" there.
//
// Files that would make FFmpeg open further files or URLs (playlists, concat lists, external
// data references) get no access to anything but their own bytes.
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
  // Reads the head of the file through an 8 KiB buffer while it is created, up to the first
  // decoded audio. Errors: "Unrecognized format" (nothing recognises the content, or its audio
  // track has no decoder, or is MPEG layer 1 or 2), "No streams" (no audio track), else FFmpeg's
  // own message (for example that of a read failure).
  static Result<std::unique_ptr<Decoder>> from_file(os::File file);
  // The same over memory. `bytes` must outlive the decoder.
  static Result<std::unique_ptr<Decoder>> from_memory(std::span<const uint8_t> bytes);

  ~Decoder() override;

  uint16_t channels() const override;
  uint32_t sample_rate() const override;
  // The track's length in frames at sample_rate(), as the file states it; nullopt when it does
  // not. Headers can be wrong (a variable-rate MP3 without one is estimated from its bit rate),
  // so it is a hint for sizing buffers, never a bound on the sequence.
  std::optional<uint64_t> duration_frames() const;
  // May block on I/O. Gives fewer than out.size() samples only at the end of the sequence.
  size_t read(std::span<int16_t> out) override;
  // The next sample of the interleaved sequence, or nullopt at its end; the same sequence that
  // read() gives, and the two may be mixed. The sequence ends at the end of the stream, at a read
  // failure, and when a packet and the three after it fail to decode (a failing packet followed by
  // a good one is skipped).
  std::optional<int16_t> next_sample() {
    if (pos_ == end_ && !refill()) return std::nullopt;
    return *pos_++;
  }

 private:
  explicit Decoder(std::unique_ptr<DecoderImpl> impl);
  // Decodes the next block into the impl's buffer and points pos_/end_ at it; false at the end.
  bool refill();

  std::unique_ptr<DecoderImpl> impl_;
  const int16_t* pos_ = nullptr;
  const int16_t* end_ = nullptr;
};

}  // namespace brimtala::audio
