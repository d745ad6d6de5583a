// The mixer thread's side: its two device streams, how they are opened, and the thread's body
// and answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mixer/mix_state.h"
#include "mixer/mixer.h"
#include "platform/audio/device.h"
#include "platform/result.h"

namespace brimtala::mixer {

// ---- streams (mixer thread)

struct MixerStreams {
  std::optional<audio::Stream> output_stream;
  std::optional<audio::Stream> input_stream;
};

// The virtual output is opened at the mix rate and the sound server converts to the device's
// own; these are the device buffers asked for.
inline constexpr uint32_t kOutputBufferMs = 20;
// After an underrun the output plays again once one request (a quarter of the buffer) is in.
inline constexpr uint32_t kOutputPrebufMs = 5;
// Captured in 11 ms pieces (half the buffer). A graph that rounds its period down to a power of
// two of 48 kHz frames runs at 512 frames for that, but at 256 for 10 ms (480 frames): twice the
// server's wake-ups for one millisecond less delay.
inline constexpr uint32_t kInputBufferMs = 22;

// Told on the failing stream's device thread, after its line on standard error, that a running
// stream has failed for good.
using StreamFailure = std::function<void(const std::string& error)>;

// The virtual output first, then the microphone; the first failure ends the call with its text.
Status open_mixer_streams(const std::optional<std::string>& virtual_device,
                          std::optional<audio::Stream>& output_slot,
                          const std::shared_ptr<MixerShared>& shared,
                          const std::optional<std::string>& mic_device,
                          std::optional<audio::Stream>& input_slot,
                          const StreamFailure& output_failed = {},
                          const StreamFailure& mic_failed = {});
// Each half on its own, as open_mixer_streams opens it.
Status open_virtual_output(const std::string& name, std::optional<audio::Stream>& slot,
                           const std::shared_ptr<MixerShared>& shared,
                           const StreamFailure& failed = {});
Status open_microphone(const std::string& name, std::optional<audio::Stream>& slot,
                       const std::shared_ptr<MixerShared>& shared,
                       const StreamFailure& failed = {});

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
inline constexpr const char* kMixStreamError = "Ошибка потока микширования: ";
inline constexpr const char* kMicStreamError = "Ошибка потока микрофона: ";
}  // namespace text

}  // namespace brimtala::mixer
