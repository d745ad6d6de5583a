// Audio device layer: the system's audio endpoints and raw device streams.
// Implemented over the PulseAudio client library (pulse/), apart from the lookups over
// list_devices() (devices.cpp); nothing above platform/ includes a libpulse header. Device name =
// the sink's or source's description. Order = sinks by index, then sources by index (monitor
// sources included: they are capture endpoints here).
//
// Threads: every function here may be called from any thread. Each built Stream runs its own
// device thread (one PulseAudio threaded main loop), on which its data and error callbacks run.
//
// Callback contract: a data callback must not block on I/O, must not call back into this layer,
// and must take no lock but the one its owner's design names. Its captured context lives until
// the Stream is closed. After the error callback has run once, no more data callbacks follow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace brimtala::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" … "F64"
std::string_view sample_format_name(SampleFormat f);

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// Error texts of this layer.
namespace text {
inline constexpr const char* kBackendPrefix = "A backend-specific error has occurred: ";
inline constexpr const char* kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kStreamTypeNotSupported =
    "The requested stream type is not supported by the device.";
inline constexpr const char* kConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr const char* kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr const char* kStreamIdOverflow = "Adding a new stream ID would cause an overflow";
inline constexpr const char* kInvalidArgumentBackend =
    "Invalid argument passed to the backend. For example, this happens when trying to read "
    "capture capabilities when the device does not support it.";
inline constexpr const char* kStartDeviceGone =
    "the device associated with the stream is no longer available";
}  // namespace text

enum class Direction { Output, Input };

struct DeviceInfo;  // implementation detail

// A handle of one endpoint, shared by reference; cheap to copy.
class Device {
 public:
  Device() = default;
  explicit Device(std::shared_ptr<const DeviceInfo> info) : info_(std::move(info)) {}

  Result<std::string> name() const;
  bool supports_output() const;  // at least one output configuration
  bool supports_input() const;   // at least one input configuration
  bool supports(Direction dir) const {
    return dir == Direction::Output ? supports_output() : supports_input();
  }
  // The same endpoint at the server, whichever listing either handle came from (two endpoints
  // may share a name).
  bool same_endpoint(const Device& other) const;
  // kDeviceGone when the endpoint has vanished; kStreamTypeNotSupported for the wrong direction.
  // The format is the server's where the data callbacks take it: s16, A-law, µ-law → I16;
  // float32 → F32. Any other (u8, s24, s24-in-32, s32) is offered as F32, which the server
  // converts to the device's own.
  Result<StreamConfig> default_output_config() const;
  Result<StreamConfig> default_input_config() const;
  // The device's other configurations, for a fallback when the default cannot be built: F32, I16
  // and U16 (the formats the data callbacks take) at the device's rate and channel count; empty
  // for a capture endpoint.
  Result<std::vector<StreamConfig>> supported_output_configs() const;

  const DeviceInfo* info() const { return info_.get(); }

 private:
  std::shared_ptr<const DeviceInfo> info_;
};

// All active endpoints, in the system's order; "A backend-specific error has occurred: …" on
// failure (for example no sound server).
Result<std::vector<Device>> list_devices();

// The system's default playback endpoint; nullopt when there is none.
// Err only when the server cannot be reached.
Result<std::optional<Device>> default_output_device();

// The first endpoint of the direction whose name reads and equals `name` byte for byte; nullopt
// when there is none. Err as list_devices().
Result<std::optional<Device>> find_device(std::string_view name, Direction dir);

// The names of the direction's endpoints, in the system's order; empty when the server cannot be
// reached.
std::vector<std::string> device_names(Direction dir);

// Data callbacks: output callbacks fill the buffer, input callbacks read it. The span holds
// interleaved samples, frames × channels.
using OutputCallback =
    std::variant<std::function<void(std::span<float>)>, std::function<void(std::span<int16_t>)>,
                 std::function<void(std::span<uint16_t>)>>;
using InputCallback = std::variant<std::function<void(std::span<const float>)>,
                                   std::function<void(std::span<const int16_t>)>,
                                   std::function<void(std::span<const uint16_t>)>>;
// Runs on the device thread, at most once per stream; the text is one of this layer's texts
// (kDeviceGone when the device was removed).
using ErrorCallback = std::function<void(const std::string&)>;

// The formats the data callbacks take: F32, I16 and U16.
constexpr bool is_callback_format(SampleFormat f) {
  return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
}

// The data callback of format `f` over `body`, a callable taking std::span<T> (output) or
// std::span<const T> (input) for each T of float, int16_t and uint16_t, so that one generic
// lambda serves every format; nullopt when the callbacks do not take `f`.
template <class Body>
std::optional<OutputCallback> output_callback(SampleFormat f, Body body) {
  switch (f) {
    case SampleFormat::F32:
      return OutputCallback(std::function<void(std::span<float>)>(std::move(body)));
    case SampleFormat::I16:
      return OutputCallback(std::function<void(std::span<int16_t>)>(std::move(body)));
    case SampleFormat::U16:
      return OutputCallback(std::function<void(std::span<uint16_t>)>(std::move(body)));
    default:
      return std::nullopt;
  }
}
template <class Body>
std::optional<InputCallback> input_callback(SampleFormat f, Body body) {
  switch (f) {
    case SampleFormat::F32:
      return InputCallback(std::function<void(std::span<const float>)>(std::move(body)));
    case SampleFormat::I16:
      return InputCallback(std::function<void(std::span<const int16_t>)>(std::move(body)));
    case SampleFormat::U16:
      return InputCallback(std::function<void(std::span<const uint16_t>)>(std::move(body)));
    default:
      return std::nullopt;
  }
}

struct StreamRequest {
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
  // Target device buffer; short so that a click is heard at once. 0 means the default, 20.
  uint32_t buffer_ms = 20;
  // Output only: how much must be buffered before playback starts, and starts again after an
  // underrun. 0 leaves it to the server, which waits for the whole buffer.
  uint32_t prebuf_ms = 0;
  // The stream runs while nothing plays, for hours. Its device thread asks for real-time
  // scheduling only once a stream of the program has underrun (see the device layer); any other
  // stream's thread asks for it from the start.
  bool runs_while_idle = false;
  // What the stream is for, in a word: "sound" (the program's sounds), "mix" (into the virtual
  // device), "microphone". The sound server keeps what the user sets for a stream (its volume,
  // its mute) by this and the channel count, so that what was set for one kind never lands on
  // another; the program itself never sets them.
  std::string kind = "sound";
};

// Output streams: what lets a new sound be written over silence the stream queued before,
// instead of behind it. Device thread.
struct Rewrite {
  // How many of the frames the data callback produced last are silence in which nothing was
  // played: frames it may produce again.
  std::function<size_t()> silent_tail;
  // The last `frames` of them (no more than silent_tail()) are being produced again: the next
  // data callback gives what comes in their place.
  std::function<void(size_t frames)> take_back;
};

class StreamImpl;

// An owned device stream. Created → play() → closed (close() or destruction). close() stops the
// stream and waits until its device thread has ended; no callback runs after it returns.
// Must not be closed from its own callbacks.
class Stream {
 public:
  Stream();
  explicit Stream(std::unique_ptr<StreamImpl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  Status play();  // kStartDeviceGone or kBackendPrefix + … on failure
  void close();
  // Output streams with nothing to play: pause() ends the data callbacks (from the end of the
  // current one) and gives the stream's place at the server up, so that neither the device
  // thread nor the server wakes for it; what was written and not yet played is dropped.
  // resume() takes a place on the same device again (one round trip), fills the buffer from the
  // data callback and runs. Neither waits for the server. A device that goes while the stream is
  // paused, or a failure to resume, comes through the error callback as for a running stream
  // (kDeviceGone when the device was removed). pause() may be called from the stream's own data
  // callback (the one call back into this layer a callback may make), resume() only from other
  // threads. Both do nothing before play() has returned and on a closed or dead stream.
  // latency_us() has no estimate while paused.
  void pause();
  void resume();
  // Output streams, before play(): the data callback's side of rewrite().
  void set_rewrite(Rewrite rewrite);
  // Output streams: the device thread writes what the data callback gives now over the silence
  // queued at the server, from the next sample the server can still change, as far back as the
  // callback's silent tail reaches; what was queued before that tail stays. A stream that cannot
  // tell where the server reads goes on queueing behind what it wrote. Does nothing on a paused,
  // closed or dead stream, or one without set_rewrite(). Any thread but the device thread; does
  // not wait for it.
  void rewrite();
  bool is_open() const { return impl_ != nullptr; }
  const StreamRequest& request() const;
  // The time a sample written now takes to be heard, as the server estimates it.
  Result<uint32_t> latency_us() const;

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// Build errors: kDeviceGone, kConfigNotSupported (channels or rate the server cannot take),
// kInvalidArgument (an output stream on a capture endpoint or the reverse, an empty callback),
// kBackendPrefix + …. The stream is connected to exactly that endpoint and dies with it. The
// sample format is the callback's; u16 travels as s16 and is converted inside this layer.
Result<Stream> build_output_stream(const Device& device, const StreamRequest& req,
                                   OutputCallback data, ErrorCallback error);
Result<Stream> build_input_stream(const Device& device, const StreamRequest& req,
                                  InputCallback data, ErrorCallback error);

}  // namespace brimtala::audio
