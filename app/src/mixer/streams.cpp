// Opening the mixer's two streams: the virtual output first, then the microphone.
#include <unistd.h>

#include "mixer/mixer_shared.h"

namespace brimtala::mixer {

namespace {

enum class Direction { Output, Input };

// The first device of the direction whose name reads and equals `name` byte for byte.
Result<std::optional<audio::Device>> find_device(const std::string& name, Direction dir) {
  auto devices = audio::list_devices();
  if (!devices) return Err{devices.error()};
  for (const audio::Device& d : devices.value()) {
    const bool fits = dir == Direction::Output ? d.supports_output() : d.supports_input();
    if (!fits) continue;
    auto n = d.name();
    if (n && n.value() == name) return std::optional<audio::Device>(d);
  }
  return std::optional<audio::Device>();
}

// One write, so that the line stays whole beside other threads' output.
void write_line(const char* prefix, const std::string& error) {
  std::string line = std::string(prefix) + error + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Starts a built stream; once it runs, the callbacks' side learns it is open and the slot holds it.
Status keep_started(audio::Stream stream, std::optional<audio::Stream>& slot, MixerShared& shared,
                    bool MixerShared::*open_flag) {
  if (auto started = stream.play(); !started) {
    stream.close();
    return Err{started.error()};
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.*open_flag = true;
  }
  slot.reset();
  slot.emplace(std::move(stream));
  return ok();
}

Status open_output(const std::string& name, std::optional<audio::Stream>& slot,
                   const std::shared_ptr<MixerShared>& shared) {
  auto found = find_device(name, Direction::Output);
  if (!found) return Err{found.error()};
  if (!found.value()) return Err{"Виртуальное устройство '" + name + "' не найдено"};
  audio::Device device = std::move(*found.value());

  auto config = device.default_output_config();
  if (!config) return Err{"Не удалось получить формат виртуального устройства: " + config.error()};
  const audio::StreamConfig& c = config.value();

  MixOutputCtx ctx{shared, c.channels};
  audio::OutputCallback data;
  switch (c.format) {
    case audio::SampleFormat::F32:
      data = std::function<void(std::span<float>)>(
          [ctx](std::span<float> out) { on_mix_output_f32(ctx, out); });
      break;
    case audio::SampleFormat::I16:
      data = std::function<void(std::span<int16_t>)>(
          [ctx](std::span<int16_t> out) { on_mix_output_i16(ctx, out); });
      break;
    case audio::SampleFormat::U16:
      data = std::function<void(std::span<uint16_t>)>(
          [ctx](std::span<uint16_t> out) { on_mix_output_u16(ctx, out); });
      break;
    default:
      return Err{"Формат виртуального устройства не поддерживается: " +
                 std::string(audio::sample_format_name(c.format))};
  }

  const audio::StreamRequest req{c.channels, kMixRate, kOutputBufferMs, kOutputPrebufMs};
  auto stream = audio::build_output_stream(device, req, std::move(data), on_mix_stream_error);
  if (!stream) return Err{"Не удалось открыть виртуальный выход: " + stream.error()};
  return keep_started(std::move(stream).value(), slot, *shared, &MixerShared::output_active);
}

Status open_input(const std::string& name, std::optional<audio::Stream>& slot,
                  const std::shared_ptr<MixerShared>& shared) {
  auto found = find_device(name, Direction::Input);
  if (!found) return Err{found.error()};
  if (!found.value()) return Err{"Микрофон '" + name + "' не найден"};
  audio::Device device = std::move(*found.value());

  auto config = device.default_input_config();
  if (!config) return Err{"Не удалось получить формат микрофона: " + config.error()};
  const audio::StreamConfig& c = config.value();

  {
    std::lock_guard lock(shared->mutex);
    reset_microphone(*shared, c.sample_rate);
  }

  MicInputCtx ctx{shared, c.channels, c.sample_rate};
  audio::InputCallback data;
  switch (c.format) {
    case audio::SampleFormat::F32:
      data = std::function<void(std::span<const float>)>(
          [ctx](std::span<const float> in) { on_mic_input_f32(ctx, in); });
      break;
    case audio::SampleFormat::I16:
      data = std::function<void(std::span<const int16_t>)>(
          [ctx](std::span<const int16_t> in) { on_mic_input_i16(ctx, in); });
      break;
    case audio::SampleFormat::U16:
      data = std::function<void(std::span<const uint16_t>)>(
          [ctx](std::span<const uint16_t> in) { on_mic_input_u16(ctx, in); });
      break;
    default:
      return Err{"Формат микрофона не поддерживается: " +
                 std::string(audio::sample_format_name(c.format))};
  }

  const audio::StreamRequest req{c.channels, c.sample_rate, kInputBufferMs};
  auto stream = audio::build_input_stream(device, req, std::move(data), on_mic_stream_error);
  if (!stream) return Err{"Не удалось открыть поток микрофона: " + stream.error()};
  return keep_started(std::move(stream).value(), slot, *shared, &MixerShared::mic_ready);
}

}  // namespace

Status open_mixer_streams(const std::optional<std::string>& virtual_device,
                          std::optional<audio::Stream>& output_slot,
                          const std::shared_ptr<MixerShared>& shared,
                          const std::optional<std::string>& mic_device,
                          std::optional<audio::Stream>& input_slot) {
  if (virtual_device) {
    if (auto r = open_output(*virtual_device, output_slot, shared); !r) return r;
  }
  if (mic_device) {
    if (auto r = open_input(*mic_device, input_slot, shared); !r) return r;
  }
  return ok();
}

void on_mix_stream_error(const std::string& error) { write_line(text::kMixStreamError, error); }

void on_mic_stream_error(const std::string& error) { write_line(text::kMicStreamError, error); }

}  // namespace brimtala::mixer
