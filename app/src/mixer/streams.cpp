// Opening the mixer's two streams: the virtual output first, then the microphone. Both go the
// same way (find the device, read its format, build, start); a Side holds what differs.
#include "mixer/streams.h"

#include <utility>

#include "mixer/callbacks.h"
#include "platform/os/error.h"

namespace brimtala::mixer {

namespace {

// Holds what differs between the two directions: the direction, the error texts that open_side
// prefixes or wraps around details, and a pointer to the MixerShared flag that open_side sets once
// the stream plays. Only the two constants below use it.
struct Side {
  audio::Direction dir;
  // The answer when no device has the name: before + name + after.
  const char* not_found_before;
  const char* not_found_after;
  const char* no_config;
  const char* bad_format;
  const char* no_stream;
  // Set once the stream runs.
  bool MixerShared::*open_flag;
};

// The output side sets output_active, which the mixer thread checks before it accepts any play.
constexpr Side kVirtualOutput{audio::Direction::Output,
                              "Виртуальное устройство '",
                              "' не найдено",
                              "Не удалось получить формат виртуального устройства: ",
                              "Формат виртуального устройства не поддерживается: ",
                              "Не удалось открыть виртуальный выход: ",
                              &MixerShared::output_active};
// The microphone side sets mic_ready, which the test sound needs together with output_active.
constexpr Side kMicrophone{audio::Direction::Input,
                           "Микрофон '",
                           "' не найден",
                           "Не удалось получить формат микрофона: ",
                           "Формат микрофона не поддерживается: ",
                           "Не удалось открыть поток микрофона: ",
                           &MixerShared::mic_ready};

// The device stream of the side over the mix's callbacks; nullopt for a format they do not take.
std::optional<Result<audio::Stream>> build(audio::Direction dir, const audio::Device& device,
                                           const audio::StreamConfig& c,
                                           const std::shared_ptr<MixerShared>& shared,
                                           const StreamFailure& failed) {
  // The output stream always runs at kMixRate with a prebuffer, whatever the device's default
  // rate. The input stream keeps the device's own rate and asks for no prebuffer.
  if (dir == audio::Direction::Output) {
    MixOutputCtx ctx{shared, c.channels};
    auto data = audio::output_callback(c.format, [ctx](auto out) { on_mix_output(ctx, out); });
    // An empty callback means the device's sample format has no matching on_mix_output overload;
    // nullopt lets open_side answer with bad_format and the format's name.
    if (!data) return std::nullopt;
    const audio::StreamRequest req{c.channels,      kMixRate, kOutputBufferMs,
                                   kOutputPrebufMs, true,     "mix"};
    return audio::build_output_stream(device, req, std::move(*data),
                                      [failed](const std::string& error) {
                                        // Writes the line to standard error first and only then
                                        // tells the mixer thread, as StreamFailure promises.
                                        // `failed` may be empty, because the open functions
                                        // default it to {}.
                                        on_mix_stream_error(error);
                                        if (failed) failed(error);
                                      });
  }
  // The capture context keeps the device's channel count and rate, since the input stream is not
  // converted to the mix rate.
  MicInputCtx ctx{shared, c.channels, c.sample_rate};
  auto data = audio::input_callback(c.format, [ctx](auto in) { on_mic_input(ctx, in); });
  if (!data) return std::nullopt;
  const audio::StreamRequest req{c.channels, c.sample_rate, kInputBufferMs, 0, true, "microphone"};
  return audio::build_input_stream(device, req, std::move(*data),
                                   [failed](const std::string& error) {
                                     on_mic_stream_error(error);
                                     if (failed) failed(error);
                                   });
}

// Each step that fails returns its own text at once. `slot` is touched only after play succeeds,
// so a failed open leaves any earlier stream in place.
Status open_side(const Side& side, const std::string& name, std::optional<audio::Stream>& slot,
                 const std::shared_ptr<MixerShared>& shared, const StreamFailure& failed) {
  auto found = audio::find_device(name, side.dir);
  if (!found) return Err{found.error()};
  // A lookup can succeed and still find nothing. For a name X, the answer is not_found_before + X
  // + not_found_after.
  if (!found.value()) return Err{side.not_found_before + name + side.not_found_after};
  const audio::Device& device = *found.value();

  const bool output = side.dir == audio::Direction::Output;
  auto config = output ? device.default_output_config() : device.default_input_config();
  if (!config) return Err{side.no_config + config.error()};
  const audio::StreamConfig& c = config.value();

  // The microphone state is reset for this device's rate before the stream is built, so the
  // capture callbacks never see state left from another rate.
  if (!output) {
    std::lock_guard lock(shared->mutex);
    reset_microphone(*shared, c.sample_rate);
  }
  auto built = build(side.dir, device, c, shared, failed);
  // Two failures are told apart here. nullopt means the sample format is not supported; a held
  // error means the backend could not build the stream.
  if (!built) return Err{side.bad_format + std::string(audio::sample_format_name(c.format))};
  if (!*built) return Err{side.no_stream + built->error()};

  // Once it runs, the callbacks' side learns it is open and the slot holds it.
  audio::Stream stream = std::move(*built).value();
  // A stream that will not start is closed here and never stored, and its open flag stays unset.
  if (auto started = stream.play(); !started) {
    stream.close();
    return Err{started.error()};
  }
  {
    // The flag is set under the shared mutex, which is the same lock the mixer thread takes to
    // read it.
    std::lock_guard lock(shared->mutex);
    (*shared).*side.open_flag = true;
  }
  // Any stream already in the slot is destroyed before the new one is moved in.
  slot.reset();
  slot.emplace(std::move(stream));
  return ok();
}

}  // namespace

Status open_virtual_output(const std::string& name, std::optional<audio::Stream>& slot,
                           const std::shared_ptr<MixerShared>& shared,
                           const StreamFailure& failed) {
  return open_side(kVirtualOutput, name, slot, shared, failed);
}

Status open_microphone(const std::string& name, std::optional<audio::Stream>& slot,
                       const std::shared_ptr<MixerShared>& shared, const StreamFailure& failed) {
  return open_side(kMicrophone, name, slot, shared, failed);
}

// If the output fails, the microphone is not tried. If the microphone fails, an output that
// already opened stays in its slot.
Status open_mixer_streams(const std::optional<std::string>& virtual_device,
                          std::optional<audio::Stream>& output_slot,
                          const std::shared_ptr<MixerShared>& shared,
                          const std::optional<std::string>& mic_device,
                          std::optional<audio::Stream>& input_slot,
                          const StreamFailure& output_failed, const StreamFailure& mic_failed) {
  if (virtual_device) {
    if (auto r = open_virtual_output(*virtual_device, output_slot, shared, output_failed); !r) {
      return r;
    }
  }
  if (mic_device) {
    if (auto r = open_microphone(*mic_device, input_slot, shared, mic_failed); !r) return r;
  }
  return ok();
}

// The line carries the same prefix that the mixer thread puts on the answer for a lost output.
void on_mix_stream_error(const std::string& error) {
  os::write_error_line(text::kMixStreamError + error);
}

void on_mic_stream_error(const std::string& error) {
  os::write_error_line(text::kMicStreamError + error);
}

}  // namespace brimtala::mixer
