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

// Holds the microphone queue near a small depth on the render side. Depth is measured at the
// end of every render buffer as the microphone frames still readable, and judged by its lowest
// value over a window of output frames. That floor wanders by up to one capture buffer as the
// two streams' wake-ups slide past each other, so the floor held is the largest recent capture
// buffer plus a margin. A PI controller on the floor corrects the resampling step by at most
// kMicMaxCorrection, which absorbs clock drift with no audible change of pitch; a floor far above
// the target (a stall of either side has queued audio) is dropped at once. A buffer that ends with
// the queue run dry starts a refill: the microphone is left out of the mix until the target depth
// is queued again, so a starved queue makes one short gap rather than a gap in every buffer. Each
// refill widens the margin a little, and quiet time narrows it again, so a machine whose
// wake-ups come late gets the few milliseconds more it needs and no more.
inline constexpr double kMicMarginMs = 3.0;         // held above the largest capture buffer
inline constexpr double kMicMaxMarginMs = 15.0;     // when refills keep coming
inline constexpr double kMicMarginStepMs = 2.0;     // added by each refill
inline constexpr double kMicMarginDecayMs = 0.01;   // taken off each window: 3 ms a minute
inline constexpr double kMicDropAboveMs = 20.0;     // a floor this far above the target is dropped
inline constexpr double kMicMaxCorrection = 0.0025; // 0.25 %, about 4 cents
inline constexpr size_t kMicControlWindow = 9600;   // output frames: 200 ms
inline constexpr double kMicGainP = 0.1;            // per second of depth error
inline constexpr double kMicGainI = 0.0025;         // per second² : critically damped, 20 s

struct MicDelay {
  double correction = 0.0;  // relative change of the step, |correction| <= kMicMaxCorrection
  double integral = 0.0;
  double window_min = 0.0;  // lowest depth in this window, in microphone frames
  double window_max = 0.0;
  size_t window_frames = 0;  // output frames rendered in this window
  // Largest capture buffer, in frames, of this window and of the one before.
  size_t capture_max = 0;
  size_t capture_max_before = 0;
  bool refilling = false;
  double margin_ms = kMicMarginMs;  // up to kMicMaxMarginMs
  // Counted for the benchmarks: refills started, stall excesses dropped.
  size_t refills = 0;
  size_t drops = 0;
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
  MicDelay mic_delay;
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
// The same with the step worked out once per buffer by the caller: mic_step(s).
Frame next_mic_frame(MixerShared& s, double step);

// Lock held. mic_rate / 48000.0, corrected by the delay controller.
double mic_step(const MixerShared& s);
// Lock held. Microphone frames still readable ahead of the position; at most 0 when starved.
double mic_depth(const MixerShared& s);
// Lock held. Called by the render path before each buffer: whether the microphone plays in it.
bool mic_plays(MixerShared& s);
// Lock held. Called by the render path after each buffer of `frames` output frames.
void control_mic_delay(MixerShared& s, size_t frames);
// Lock held. The floor the controller holds, in microphone frames.
double mic_target(const MixerShared& s);
// Lock held. A newly opened microphone: its rate, an empty queue at position 0, the controller
// at rest.
void reset_microphone(MixerShared& s, uint32_t rate);

// ---- render path (virtual output stream's device thread)

struct MixOutputCtx {
  std::shared_ptr<MixerShared> shared;
  size_t channels = 0;  // interleaved samples per frame in each render buffer
};

// Fill the first two samples of every frame with the mix (one sample, the average, for mono)
// and the channels past the second with silence. A channel count of 0 ends the process.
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

// to_stereo_48k over a sequence handed over in pieces (of any length, frames may straddle two):
// the same clip, value for value, without holding the decoded sound beside it.
class ClipBuilder {
 public:
  // `expected_frames`: the source's length if known, to reserve the clip at once.
  ClipBuilder(size_t channels, uint32_t rate, uint64_t expected_frames = 0);
  void push(std::span<const float> samples);
  std::vector<float> finish();

 private:
  // `count` frames of `stride` samples each from `in`: left first, right next when channels_ is 2
  // or more.
  void take_frames(const float* in, size_t stride, size_t count);

  size_t channels_;
  uint32_t rate_;
  bool resample_;
  double ratio_;
  std::vector<float> out_;
  size_t n_ = 0;            // whole input frames taken
  size_t j_ = 0;            // next output frame when resampling
  float prev_[2] = {0, 0};  // input frame n_ - 1
  float part_[2] = {0, 0};  // the frame being completed
  size_t part_len_ = 0;     // samples of it seen
};

// ---- clips (mixer thread)

// The longest audio taken into a clip.
inline constexpr uint32_t kMaxClipSeconds = 600;

struct BuiltClip {
  std::vector<float> clip;  // the mix's form
  bool truncated = false;   // the source had more than kMaxClipSeconds of audio
};

// Reads the decoder's sample sequence (up to kMaxClipSeconds) in blocks, each sample s as
// s / 32768, and converts it to the mix's form as it goes: the clip, reserved from the length the
// file states, is the only large buffer.
BuiltClip build_clip(audio::Decoder& decoder);

// A decoded clip ready to install, in the mix's form; one line on standard error when the
// source was cut at the limit.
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
// After an underrun the output plays again once one request (a quarter of the buffer) is in.
inline constexpr uint32_t kOutputPrebufMs = 5;
// Captured in 10 ms pieces: half the wake-ups of 5 ms ones, for about 5 ms more delay.
inline constexpr uint32_t kInputBufferMs = 20;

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
