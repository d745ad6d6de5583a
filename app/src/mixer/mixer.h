// The mixer: a worker thread that owns the virtual output stream and the microphone stream and
// installs clips; the stream callbacks mix microphone and clip into the virtual device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/result.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

namespace brimtala {

namespace mixer {
struct Configure {
  std::optional<std::string> mic_device;
  std::optional<std::string> virtual_device;
  sync::ReplySender<Status> reply;
};
struct PlayMixed {
  std::string path;
  float volume = 1.0f;
  sync::ReplySender<Status> reply;
};
struct PlayTestMixed {
  sync::ReplySender<Status> reply;
};
struct StopMixed {};
struct SetMicGain {
  float gain = 1.0f;
};
// Sent by the mixer's own streams, never by a command: the stream numbered `stream` has failed for
// good (its device was unplugged, or the sound server went away).
struct StreamFailed {
  bool output = true;  // the virtual output; else the microphone
  uint64_t stream = 0;
  std::string error;
};
}  // namespace mixer

using MixerCommand = std::variant<mixer::Configure, mixer::PlayMixed, mixer::PlayTestMixed,
                                  mixer::StopMixed, mixer::SetMicGain, mixer::StreamFailed>;

// The thread body; returns when every sender of the channel is gone.
void mixer_thread(sync::Receiver<MixerCommand> requests);

}  // namespace brimtala
