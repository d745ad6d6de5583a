// The playback engine: one worker thread that owns all playback on the primary output devices
// (the cached output streams, one sink per started sound, the master volume, the test sound).
// It takes EngineCommand requests from its channel, one at a time, and emits "sound-finished"
// through the application when a tracked sound has played out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/framework/emitter.h"
#include "platform/result.h"
#include "platform/sync/channel.h"
#include "platform/sync/oneshot.h"

namespace brimtala {

namespace engine {
struct GetOutputDevices {
  sync::ReplySender<std::vector<std::string>> reply;
};
struct Play {
  std::string path;
  std::optional<std::string> device;  // absent: the system's default output
  float volume = 1.0f;
  sync::ReplySender<Result<std::string>> reply;  // the instance id
};
struct PlayTest {
  std::optional<std::string> device;
  sync::ReplySender<Status> reply;
};
struct Stop {
  std::string instance_id;
};
struct StopAll {};
struct SetVolume {
  std::string instance_id;
  float volume = 1.0f;
};
struct SetMaster {
  float volume = 0.8f;
};
}  // namespace engine

using EngineCommand = std::variant<engine::GetOutputDevices, engine::Play, engine::PlayTest,
                                   engine::Stop, engine::StopAll, engine::SetVolume,
                                   engine::SetMaster>;

// The thread body; returns when every sender of the channel is gone. `on_sounds_cut` runs on
// this thread after the "sound-finished" of sounds whose device stream failed.
void engine_thread(std::shared_ptr<const framework::EventEmitter> app,
                   sync::Receiver<EngineCommand> requests,
                   std::function<void()> on_sounds_cut = {});

}  // namespace brimtala
