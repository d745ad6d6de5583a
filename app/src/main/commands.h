// The bodies of the page's commands that talk to the workers, and the input-device listing.
//
// Immediate bodies run on the calling thread and never wait: they only post requests. Awaiting
// bodies post one request and hand a continuation to its reply channel, so no thread waits for
// the worker; `done` is called exactly once, on whichever thread the answer arrives on.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main/workers.h"
#include "platform/result.h"

namespace brimtala {

using Json = nlohmann::json;
using Done = std::function<void(Result<Json>)>;
// Runs a task on the asynchronous task runtime.
using Spawn = std::function<void(std::function<void()>)>;

inline constexpr const char* kMixFailedPrefix = "Не удалось проиграть звук в микшер: ";

// Immediate commands. The mixer's part of the two stops ignores a closed mixer channel.
Status stop_all(const EngineSender& engine, const MixerSender& mixer);
Status stop_sound(const EngineSender& engine, const MixerSender& mixer, std::string instance_id);
Status set_sound_volume(const EngineSender& engine, std::string instance_id, float volume);
Status set_master_volume(const EngineSender& engine, float volume);
Status set_mic_gain(const MixerSender& mixer, float gain);
// Input-capable endpoints in the system's order; empty when they cannot be listed.
std::vector<std::string> get_input_devices();

// Awaiting commands.
void get_output_devices(const EngineSender& engine, Done done);

struct PlaySoundArgs {
  std::string path;
  float volume = 1.0f;
  std::optional<std::string> primary_device;
  bool mix_enabled = false;
};
// Ends the mixer's clip (ignoring a closed mixer channel), then plays on the primary device; when
// that worked and mixing is on, also hands the file to the mixer (on a new task) before answering. The mixer's outcome never changes the answer; only its
// error text is written to standard error.
void play_sound(const EngineSender& engine, std::shared_ptr<const MixerSender> mixer,
                PlaySoundArgs args, Spawn spawn, Done done);
void play_test_sound(const EngineSender& engine, std::optional<std::string> device, Done done);
void configure_mixer(const MixerSender& mixer, std::optional<std::string> mic_device,
                     std::optional<std::string> virtual_device, Done done);
void play_test_sound_mixed(const MixerSender& mixer, Done done);

}  // namespace brimtala
