// The two stream callbacks and the steps they are made of: the capture path runs on the
// microphone stream's device thread, the render path on the virtual output's. Both keep the lock
// rule of mix_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mixer/mix_state.h"

namespace brimtala::mixer {

// ---- capture path (microphone stream's device thread)

struct MicInputCtx {
  std::shared_ptr<MixerShared> shared;
  size_t channels = 0;   // interleaved samples per frame in each capture buffer
  size_t frame_cap = 0;  // the microphone's rate: mic_fifo keeps at most one second
};

// One overload per callback format, so that one generic body serves audio::input_callback.
void on_mic_input(const MicInputCtx& ctx, std::span<const float> samples);
void on_mic_input(const MicInputCtx& ctx, std::span<const int16_t> samples);
void on_mic_input(const MicInputCtx& ctx, std::span<const uint16_t> samples);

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

// Lock held. mic_rate / kMixRate, corrected by the delay controller.
double mic_step(const MixerShared& s);
// Lock held. Microphone frames still readable ahead of the position; at most 0 when starved.
double mic_depth(const MixerShared& s);
// Lock held. Called by the render path before each buffer: whether the microphone plays in it
// (rather than a refill's concealment).
bool mic_plays(MixerShared& s);
// Lock held. The microphone's next output frame: next_mic_frame, or while the queue is dry or
// just after a drop, its concealment.
Frame next_mic_output(MixerShared& s, double step);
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
// and the channels past the second with silence. A channel count of 0 ends the process. One
// overload per callback format, as for on_mic_input.
void on_mix_output(const MixOutputCtx& ctx, std::span<float> out);
void on_mix_output(const MixOutputCtx& ctx, std::span<int16_t> out);
void on_mix_output(const MixOutputCtx& ctx, std::span<uint16_t> out);

// Lock held. The next clip frame, or silence once the clip is played out or stopped.
Frame next_clip_frame(MixerShared& s);

// The conversions of one clamped mix value to the integer formats (× 32767, truncated, saturated).
int16_t mix_to_i16(float v);
uint16_t mix_to_u16(float v);

}  // namespace brimtala::mixer
