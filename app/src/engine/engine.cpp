/*
 * Runs the playback worker. engine_thread waits up to 150 ms for a request, passes it to the
 * matching RequestHandler overload, then sweeps away played-out sounds, so endings are noticed
 * even when no request comes. Every step works on one EngineState owned by this thread. Starting a
 * sound first retires the sounds of failed streams with their events and stops every tracked
 * sound, so at most one is tracked at a time.
 */
#include "engine/engine.h"

#include <chrono>
#include <utility>
#include <vector>

#include "engine/engine_state.h"
#include "platform/audio/device.h"
#include "platform/os/uuid.h"
#include "sound/sound.h"

namespace brimtala {

namespace {

constexpr auto kSweepInterval = std::chrono::milliseconds(150);
constexpr const char* kSoundFinished = "sound-finished";

Result<std::string> play(EngineState& state, const std::string& path,
                         const std::optional<std::string>& device, float volume) {
  // A sound whose stream failed ended rather than being cut: it gets its event.
  forget_failed_streams(state);
  // Stopped before the new stream is opened, so even a failed play leaves no earlier sound
  // playing; stopped sounds get no event.
  stop_all_instances(state);
  auto handle = output_stream_for(state, device);
  if (!handle) return Err{handle.error()};
  auto sink = audio::Sink::create(handle.value());
  if (!sink) return Err{sink.error()};
  // From here on a failure drops `sink`, which stops it before anything was appended. The rest
  // of the file is decoded while it plays.
  auto decoder = sound::open_file(path);
  if (!decoder) return Err{decoder.error()};
  // Instance volume times master, clamped to 0..2. For example, 1.0 at master 0.8 plays at 0.8,
  // and 3.0 at master 1.5 gives 4.5, which plays at 2.0.
  sink.value().set_volume(sink_volume(volume, state.master_volume));
  sink.value().append(std::move(decoder).value());
  std::string id = os::new_uuid_v4();
  state.instances.insert_or_assign(
      id, SoundInstance{std::move(sink).value(), volume, stream_key(device)});
  return id;
}

Status play_test(EngineState& state, const std::optional<std::string>& device) {
  auto handle = output_stream_for(state, device);
  if (!handle) return Err{handle.error()};
  auto sink = audio::Sink::create(handle.value());
  if (!sink) return Err{sink.error()};
  auto decoder = sound::open_test_sound();
  if (!decoder) return Err{decoder.error()};
  // The test sound has no instance volume, so only the master volume applies.
  sink.value().set_volume(clamp_volume(state.master_volume, 0.0f, kMaxSinkVolume));
  sink.value().append(std::move(decoder).value());
  // Untracked: the sound plays to its end whatever is stopped after it.
  sink.value().detach();
  return ok();
}

// Forgets the sounds that are over by `over` and emits "sound-finished" once for each.
template <class Over>
void finish_where(EngineState& state, Over over) {
  // Ids are collected first and erased afterwards, since erasing inside the loop would break the
  // iteration.
  std::vector<std::string> finished;
  bool cut = false;
  for (const auto& [id, instance] : state.instances) {
    if (!over(instance)) continue;
    finished.push_back(id);
    auto stream = state.streams.find(instance.stream_key);
    // Any finished sound on a failed stream marks the batch as cut, so on_sounds_cut runs at most
    // once per call, after all the events.
    cut = cut || (stream != state.streams.end() && stream->second.stream.failed());
  }
  for (auto& id : finished) {
    state.instances.erase(id);
    // Without an application handle the sounds are still forgotten, just silently; the emit's
    // result is ignored.
    if (state.app_handle) (void)state.app_handle->emit(kSoundFinished, nlohmann::json(id));
  }
  if (cut && state.on_sounds_cut) state.on_sounds_cut();
}

struct RequestHandler {
  EngineState& state;

  void operator()(engine::GetOutputDevices& r) const {
    r.reply.send(audio::device_names(audio::Direction::Output));
  }
  void operator()(engine::Play& r) const { r.reply.send(play(state, r.path, r.device, r.volume)); }
  void operator()(engine::PlayTest& r) const { r.reply.send(play_test(state, r.device)); }
  void operator()(engine::Stop& r) const {
    auto it = state.instances.find(r.instance_id);
    // An unknown id, such as one already swept, is ignored and sends no event.
    if (it == state.instances.end()) return;
    it->second.sink.stop();
    state.instances.erase(it);
  }
  void operator()(engine::StopAll&) const { stop_all_instances(state); }
  void operator()(engine::SetVolume& r) const {
    auto it = state.instances.find(r.instance_id);
    if (it == state.instances.end()) return;
    // The raw value is kept so that a later master change recomputes from it.
    it->second.instance_volume = r.volume;
    it->second.sink.set_volume(sink_volume(r.volume, state.master_volume));
  }
  void operator()(engine::SetMaster& r) const {
    // For example, NaN becomes 0 and 2.0 becomes 1.5; every tracked sink is then re-levelled with
    // the new master.
    state.master_volume = clamp_volume(r.volume, 0.0f, kMaxMasterVolume);
    for (auto& [id, instance] : state.instances) {
      instance.sink.set_volume(sink_volume(instance.instance_volume, state.master_volume));
    }
  }
};

}  // namespace

void stop_all_instances(EngineState& state) {
  for (auto& [id, instance] : state.instances) instance.sink.stop();
  state.instances.clear();
}

void handle_request(EngineState& state, EngineCommand request) {
  std::visit(RequestHandler{state}, request);
}

void sweep(EngineState& state) {
  finish_where(state, [](const SoundInstance& instance) { return instance.sink.empty(); });
}

void forget_failed_streams(EngineState& state) {
  finish_where(state, [&](const SoundInstance& instance) {
    auto it = state.streams.find(instance.stream_key);
    return it != state.streams.end() && it->second.stream.failed();
  });
  // This runs only after those sounds are forgotten, since releasing requires them gone.
  release_failed_streams(state);
}

void engine_thread(std::shared_ptr<const framework::EventEmitter> app,
                   sync::Receiver<EngineCommand> requests, std::function<void()> on_sounds_cut) {
  EngineState state;
  state.app_handle = std::move(app);
  state.on_sounds_cut = std::move(on_sounds_cut);
  for (;;) {
    std::optional<EngineCommand> request;
    // The deadline is renewed on each pass, so sweeps come at most about 150 ms apart plus the
    // time a request takes.
    auto deadline = std::chrono::steady_clock::now() + kSweepInterval;
    switch (requests.recv_until(deadline, request)) {
      case sync::RecvStatus::Value:
        handle_request(state, std::move(*request));
        break;
      case sync::RecvStatus::Timeout:
        break;
      case sync::RecvStatus::Disconnected:
        // Tracked sinks go before the streams they play on.
        state.instances.clear();
        release_failed_streams(state);
        return;
    }
    sweep(state);
  }
}

}  // namespace brimtala
