// The mix state shared by the mixer thread and the two stream callbacks, the callbacks
// themselves, the clip conversion and the stream set-up.
//
// Lock rule: `MixerShared::mutex` is the only lock of the mix. The capture callback holds it for
// one capture buffer, the render callback for one render buffer, the mixer thread for single
// field updates. No holder takes another lock, blocks on I/O or waits for a thread meanwhile.
// Functions documented "lock held" expect the caller to hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mixer/mixer.h"
#include "platform/audio/device.h"
#include "platform/result.h"

namespace brimtala::audio {
class Decoder;
}

namespace brimtala::mixer {

// A double-ended queue of samples on one ring of storage. Removing from the front never frees,
// so the render path that consumes it allocates nothing; only the capture side grows it, and
// once it has reached the cap its storage is reused.
class SampleFifo {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](size_t k) const { return buf_[(head_ + k) & mask_]; }

  void push_back(float v) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & mask_] = v;
    ++size_;
  }
  // n must not exceed size().
  void pop_front(size_t n) {
    head_ = (head_ + n) & mask_;
    size_ -= n;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  // Room for n samples without a reallocation.
  void reserve(size_t n);

 private:
  void grow() { reserve(buf_.empty() ? 1024 : buf_.size() * 2); }
  std::vector<float> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t mask_ = 0;
};

struct MixerShared {
  std::mutex mutex;

  // Microphone audio not yet consumed, interleaved stereo, oldest frame first; even length.
  SampleFifo mic_fifo;
  // The current clip, interleaved stereo at 48 kHz; even length.
  std::vector<float> clip;
  // Read position in mic_fifo in frames from the oldest frame held; never negative.
  double mic_pos = 0.0;
  // Index in clip of the left sample of the next clip frame.
  size_t clip_pos = 0;
  uint32_t mic_rate = 48000;
  float mic_gain = 1.0f;
  float clip_gain = 1.0f;
  // Read and written by the mixer thread only; the callbacks never look at them.
  bool output_active = false;
  bool mic_ready = false;
};

struct Frame {
  float left = 0.0f;
  float right = 0.0f;
  bool operator==(const Frame&) const = default;
};

// ---- capture path (microphone stream's device thread)

struct MicInputCtx {
  std::shared_ptr<MixerShared> shared;
  size_t channels = 0;   // interleaved samples per frame in each capture buffer
  size_t frame_cap = 0;  // the microphone's rate: mic_fifo keeps at most one second
};

void on_mic_input_f32(const MicInputCtx& ctx, std::span<const float> samples);
void on_mic_input_i16(const MicInputCtx& ctx, std::span<const int16_t> samples);
void on_mic_input_u16(const MicInputCtx& ctx, std::span<const uint16_t> samples);

// Takes the lock itself. Appends stereo frames (mono doubled, channels past the second dropped),
// then trims the oldest frames down to 2 × frame_cap samples. A channel count of 0 ends the
// process.
void push_input_frames(const std::shared_ptr<MixerShared>& shared, std::span<const float> samples,
                       size_t channels, size_t frame_cap);

// Lock held. The microphone resampled to the 48 kHz mix clock by linear interpolation; silence
// while fewer than two frames are ahead of the position.
Frame next_mic_frame(MixerShared& s);
// The same with the step mic_rate / 48000.0 worked out once per buffer by the caller.
Frame next_mic_frame(MixerShared& s, double step);

// ---- render path (virtual output stream's device thread)

struct MixOutputCtx {
  std::shared_ptr<MixerShared> shared;
  size_t channels = 0;  // interleaved samples per frame in each render buffer
};

// Fill the first two samples of every frame with the mix (one sample, the average, for mono).
// A channel count of 0 ends the process.
void on_mix_output_f32(const MixOutputCtx& ctx, std::span<float> out);
void on_mix_output_i16(const MixOutputCtx& ctx, std::span<int16_t> out);
void on_mix_output_u16(const MixOutputCtx& ctx, std::span<uint16_t> out);

// Lock held. The next clip frame, or silence once the clip is played out or stopped.
Frame next_clip_frame(MixerShared& s);

// The conversions of one clamped mix value to the integer formats (× 32767, truncated, saturated).
int16_t mix_to_i16(float v);
uint16_t mix_to_u16(float v);

// Decoded interleaved samples to a clip: the first two channels (mono doubled), resampled to
// 48 kHz by linear interpolation. channels must be at least 1.
std::vector<float> to_stereo_48k(std::span<const float> samples, size_t channels, uint32_t rate);

// ---- clips (mixer thread)

// The longest audio taken into a clip.
inline constexpr uint32_t kMaxClipSeconds = 600;

struct DecodedAudio {
  std::vector<float> samples;  // s / 32768, interleaved, at most two channels kept
  size_t channels = 1;         // of `samples`: 1 or 2
  uint32_t rate = 0;
  bool truncated = false;  // the source had more than kMaxClipSeconds of audio
};

// Reads the decoder's whole sample sequence (up to kMaxClipSeconds). Channels past the second
// are dropped while reading, which to_stereo_48k would drop anyway, so the buffer held while a
// clip is built stays at most two channels wide.
DecodedAudio decode_all(audio::Decoder& decoder);

// A decoded clip ready to install, in the mix's form.
std::vector<float> clip_from(audio::Decoder& decoder, const std::string& what);

// ---- streams (mixer thread)

struct MixerStreams {
  std::optional<audio::Stream> output_stream;
  std::optional<audio::Stream> input_stream;
};

// The mix runs on a 48 kHz clock, so the virtual output is opened at that rate and the sound
// server converts to the device's own; these are the device buffers asked for.
inline constexpr uint32_t kMixRate = 48000;
inline constexpr uint32_t kOutputBufferMs = 20;
inline constexpr uint32_t kInputBufferMs = 10;

Status open_mixer_streams(const std::optional<std::string>& virtual_device,
                          std::optional<audio::Stream>& output_slot,
                          const std::shared_ptr<MixerShared>& shared,
                          const std::optional<std::string>& mic_device,
                          std::optional<audio::Stream>& input_slot);

void on_mix_stream_error(const std::string& error);
void on_mic_stream_error(const std::string& error);

// ---- the thread

// The body of mixer_thread over a given state, so that tests can watch it.
void run_mixer(sync::Receiver<MixerCommand> requests, std::shared_ptr<MixerShared> shared);

// Answers of the mixer thread.
namespace text {
inline constexpr const char* kVirtualNotConfiguredPlay =
    "Виртуальный выход не настроен — открой настройки и укажи микрофон и виртуальное устройство";
inline constexpr const char* kVirtualNotConfigured = "Виртуальный выход не настроен";
inline constexpr const char* kMicNotConfigured = "Микрофон не настроен";
inline constexpr const char* kOpenFile = "Не удалось открыть файл: ";
inline constexpr const char* kDecodeAudio = "Не удалось декодировать аудио: ";
inline constexpr const char* kDecodeTestSound = "Не удалось декодировать тестовый звук: ";
inline constexpr const char* kMixStreamError = "Ошибка потока микширования: ";
inline constexpr const char* kMicStreamError = "Ошибка потока микрофона: ";
}  // namespace text

}  // namespace brimtala::mixer
