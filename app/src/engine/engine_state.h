// The engine thread's own state and the steps it is built from. Everything here belongs to the
// engine thread alone: nothing is locked, and nothing may be touched from another thread.
// Split out of engine.cpp so that tests can drive a state directly, without the channel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/engine.h"
#include "platform/audio/playback.h"
#include "platform/framework/emitter.h"
#include "platform/result.h"

namespace brimtala {

// The key of the default device in `streams`.
inline constexpr std::string_view kDefaultStreamKey = "__default__";

// Upper bounds: a sink may play at up to twice its decoded level; the master slider of the page
// gives 0..1, the engine accepts up to 1.5.
inline constexpr float kMaxSinkVolume = 2.0f;
inline constexpr float kMaxMasterVolume = 1.5f;
inline constexpr float kInitialMasterVolume = 0.8f;

// One open output stream; `handle` is what sinks are created on.
struct CachedOutput {
  audio::OutputStream stream;
  audio::OutputStreamHandle handle;
};

// One started sound.
struct SoundInstance {
  audio::Sink sink;
  float instance_volume;        // as last asked for, before the master volume, not clamped
  std::string stream_key = {};  // of the cached stream it plays on
};

struct EngineState {
  std::shared_ptr<const framework::EventEmitter> app_handle;
  // A stream stays until it fails; then the next request for its key opens afresh.
  std::map<std::string, CachedOutput, std::less<>> streams;
  std::unordered_map<std::string, SoundInstance> instances;  // at most one entry
  float master_volume = kInitialMasterVolume;
  // Called after the events when tracked sounds ended because their stream failed (a device
  // unplugged): they were cut, not played out, so whatever plays beside them must end as well.
  std::function<void()> on_sounds_cut;
};

// Raises x to low, then lowers it to high. A NaN becomes low, so no NaN ever reaches a sink or the
// master volume.
float clamp_volume(float x, float low, float high);
// The volume a tracked sink plays at.
float sink_volume(float instance_volume, float master_volume);

// "__default__" without a name, else the name exactly as given.
std::string stream_key(const std::optional<std::string>& device);

// The playback handle of the device's output stream, opening and caching the stream on first use
// of its key, and again once the cached one has failed (by name, so a device that is gone is not
// found, and "__default__" takes the current default). A failure caches nothing; its text is the
// answer of Play and PlayTest unchanged.
Result<audio::OutputStreamHandle> output_stream_for(EngineState& state,
                                                    const std::optional<std::string>& device);

// Stops and forgets every tracked sound; sends no event. Test sounds are not tracked and play on.
void stop_all_instances(EngineState& state);

// Handles one request (answering it when it carries a reply sender).
void handle_request(EngineState& state, EngineCommand request);

// Forgets the sounds that have played out and emits "sound-finished" for each.
void sweep(EngineState& state);

// Drops every cached stream that has failed; its sounds can never end otherwise, so each is
// forgotten with "sound-finished".
void forget_failed_streams(EngineState& state);

// Drops the failed streams from the cache without a word about their sounds (which must be gone
// already), each let go by release_stream.
void release_failed_streams(EngineState& state);

// Lets go of a stream on a thread of its own, which ends once it has: the teardown waits for the
// stream's decoding threads, and one of them may be stuck in a read() that never returns (a
// network share gone with the device). Inline only when no thread can be started.
void release_stream(audio::OutputStream stream);

}  // namespace brimtala
