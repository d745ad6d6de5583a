#include <memory>
#include <utility>

#include "engine/engine_state.h"
#include "platform/audio/device.h"
#include "platform/os/thread.h"

namespace brimtala {

namespace {

Result<audio::OutputStream> open_named(const std::string& name) {
  // The first device of that name is the only one tried: a second one of the same name is never
  // a fallback for it.
  auto found = audio::find_device(name, audio::Direction::Output);
  if (!found) return Err{found.error()};
  if (!found.value()) return Err{"Устройство '" + name + "' не найдено"};
  return audio::open_output_stream(*found.value());
}

}  // namespace

Result<audio::OutputStreamHandle> output_stream_for(EngineState& state,
                                                    const std::optional<std::string>& device) {
  std::string key = stream_key(device);
  if (auto it = state.streams.find(key); it != state.streams.end()) {
    if (!it->second.stream.failed()) return it->second.handle;
    forget_failed_streams(state);
  }
  auto stream = device ? open_named(*device) : audio::open_default_output_stream();
  if (!stream) return Err{stream.error()};
  auto handle = stream.value().handle();
  state.streams.emplace(std::move(key), CachedOutput{std::move(stream).value(), handle});
  return handle;
}

void release_stream(audio::OutputStream stream) {
  // The body is the stream's only owner (no copy stays here, which could be the last to go):
  // it is destroyed on that thread, or here when the thread cannot start.
  (void)os::start_thread(
      {.name = "stream-release"},
      [held = std::make_shared<audio::OutputStream>(std::move(stream))]() mutable {
        held.reset();
      });
}

void release_failed_streams(EngineState& state) {
  for (auto it = state.streams.begin(); it != state.streams.end();) {
    if (it->second.stream.failed()) {
      release_stream(std::move(it->second.stream));
      it = state.streams.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brimtala
