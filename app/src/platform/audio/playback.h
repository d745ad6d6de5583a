// Audio playback layer: an output stream on a device mixes any number of sinks; each sink plays
// the sources appended to it, converted to the stream's rate and channel count, at its volume.
// Sources are decoded ahead of the device thread, so slow I/O never stalls the audio callback.
//
// Threads: OutputStream, OutputStreamHandle and Sink may be used from any one thread at a time
// (the engine thread); the device thread only reads the mix state.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/device.h"
#include "platform/audio/source.h"
#include "platform/result.h"

namespace brimtala::audio {

namespace text {
inline constexpr const char* kNoDevice = "NoDevice";
inline constexpr const char* kOutputStreamErrorPrefix = "an error occurred on output stream: ";
}  // namespace text

class MixCore;

// A copy of the handle does not keep the stream open.
class OutputStreamHandle {
 public:
  OutputStreamHandle() = default;
  explicit OutputStreamHandle(std::weak_ptr<MixCore> core) : core_(std::move(core)) {}
  std::shared_ptr<MixCore> lock() const { return core_.lock(); }

 private:
  std::weak_ptr<MixCore> core_;
};

// Keeps the device stream open and running; releasing it ends every sound on it. A stream error
// writes "an error occurred on output stream: <error>" to standard error; the stream object stays,
// and from then on every sink on it reads as empty (its sounds can no longer play), new sinks
// can still be created and appended to, and they are empty at once.
//
// Sources are read on a decoding thread per sink, ahead of the device by about 300 ms; the device
// thread mixes what they have produced, so a source whose read() blocks delays only its own sink.
//
// While no sink has an unfinished source the stream costs nothing: half a second after the last
// sound was handed to the device it stops asking for data, and it asks again as soon as an
// appended source has its first samples decoded.
class OutputStream {
 public:
  OutputStream();
  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  ~OutputStream();

  OutputStreamHandle handle() const;
  const StreamConfig& config() const;
  // The device stream has had an error (its device removed, its server connection lost): it will
  // never play again, and a stream opened afresh is needed.
  bool failed() const;

 private:
  friend Result<OutputStream> open_output_stream(const Device& device);
  friend Result<OutputStream> open_output_stream(const Device& device, const StreamConfig& config);
  friend Result<OutputStream> open_default_output_stream();
  std::shared_ptr<MixCore> core_;  // owns the device stream
  StreamConfig config_;
};

// On the system's default playback endpoint. "NoDevice" when there is none. When the endpoint
// exists but no stream opens on it, the other output devices are tried in order; when none opens,
// the default endpoint's failure is given.
Result<OutputStream> open_default_output_stream();
// In the device's default configuration, or the first of its other configurations that builds.
Result<OutputStream> open_output_stream(const Device& device);
// In exactly this configuration; kConfigNotSupported for a format the mix cannot write (only
// F32, I16 and U16 can be written).
Result<OutputStream> open_output_stream(const Device& device, const StreamConfig& config);

class SinkState;

class Sink {
 public:
  // "NoDevice" when the stream behind the handle no longer exists.
  static Result<Sink> create(const OutputStreamHandle& handle);
  Sink(Sink&&) noexcept;
  Sink& operator=(Sink&&) noexcept;
  ~Sink();  // stops the sink unless detached

  // Starts at once, after what was appended before; counted as unfinished at once. Dropped when
  // the sink is stopped or its stream can no longer play.
  void append(std::unique_ptr<Source> source);
  // Scales the sink's samples from the next device buffer on; 1.0 leaves them unchanged, and
  // above 1.0 the mix is clamped to full scale. A negative or NaN factor is 0.
  void set_volume(float factor);
  void stop();    // silent from the next device buffer on; empty() at once
  void detach();  // releasing it afterwards lets it play to its end
  // No appended source is unfinished: each has been read to its end and handed to the device in
  // full (it is heard within the device buffer after that). Also true once stopped, and once the
  // stream died or was released. Never waits.
  bool empty() const;

 private:
  explicit Sink(std::shared_ptr<SinkState> s);
  std::shared_ptr<SinkState> state_;
  bool detached_ = false;
};

}  // namespace brimtala::audio
