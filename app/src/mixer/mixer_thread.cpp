// The mixer thread: owns the two streams, decodes clips off the lock and installs them.
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "engine/test_sound.h"
#include "mixer/mixer.h"
#include "mixer/mixer_shared.h"
#include "platform/audio/decoder.h"
#include "platform/os/file.h"

namespace brimtala::mixer {

BuiltClip build_clip(audio::Decoder& decoder) {
  const size_t channels = decoder.channels() == 0 ? 1 : decoder.channels();
  const uint32_t rate = decoder.sample_rate();
  // A rate the decoder does not know is bounded as if it were the mix rate.
  const uint64_t frame_limit = uint64_t{kMaxClipSeconds} * (rate == 0 ? kMixRate : rate);
  const uint64_t sample_limit = frame_limit * channels;
  const uint64_t expected = std::min(decoder.duration_frames().value_or(0), frame_limit);
  ClipBuilder builder(channels, rate, expected);

  // Blocks of whole frames, about 85 ms of stereo at 48 kHz: few calls, and small enough to stay
  // in the cache between the two passes over it.
  const size_t block = std::max<size_t>(1, 8192 / channels) * channels;
  std::vector<int16_t> in(block);
  std::vector<float> f(block);
  uint64_t taken = 0;
  BuiltClip out;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, sample_limit - taken));
    if (want == 0) {
      // At the limit: one more sample says the source went on.
      int16_t probe;
      out.truncated = decoder.read(std::span<int16_t>(&probe, 1)) == 1;
      break;
    }
    const size_t got = decoder.read(std::span<int16_t>(in.data(), want));
    for (size_t k = 0; k < got; ++k) f[k] = static_cast<float>(in[k]) * 0x1p-15f;
    builder.push(std::span<const float>(f.data(), got));
    taken += got;
    if (got < want) break;
  }
  out.clip = builder.finish();
  return out;
}

std::vector<float> clip_from(audio::Decoder& decoder, const std::string& what) {
  BuiltClip b = build_clip(decoder);
  if (b.truncated) {
    std::string line = "Звук длиннее " + std::to_string(kMaxClipSeconds / 60) +
                       " минут, в микс взяты первые " + std::to_string(kMaxClipSeconds / 60) +
                       " минут: " + what + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  return std::move(b.clip);
}

namespace {

void install_clip(MixerShared& s, std::vector<float> clip, float gain) {
  {
    std::lock_guard lock(s.mutex);
    s.clip.swap(clip);
    s.clip_pos = 0;
    s.clip_gain = gain;
  }
  // `clip` now holds the previous clip; it is freed here, off the lock, so the render thread
  // never waits on a large free. Nothing else can reach it any more.
}

struct Handler {
  MixerStreams& streams;
  const std::shared_ptr<MixerShared>& shared;

  void operator()(Configure& c) {
    if (streams.input_stream) streams.input_stream.reset();
    if (streams.output_stream) streams.output_stream.reset();
    {
      std::lock_guard lock(shared->mutex);
      shared->output_active = false;
      shared->mic_ready = false;
    }
    c.reply.send(open_mixer_streams(c.virtual_device, streams.output_stream, shared, c.mic_device,
                                    streams.input_stream));
  }

  void operator()(PlayMixed& p) {
    bool active;
    {
      std::lock_guard lock(shared->mutex);
      active = shared->output_active;
    }
    if (!active) return p.reply.send(Err{text::kVirtualNotConfiguredPlay});
    auto file = os::File::open_read(p.path);
    if (!file) return p.reply.send(Err{text::kOpenFile + file.error()});
    auto decoder = audio::Decoder::from_file(std::move(file).value());
    if (!decoder) return p.reply.send(Err{text::kDecodeAudio + decoder.error()});
    std::vector<float> clip = clip_from(*decoder.value(), p.path);
    decoder.value().reset();
    install_clip(*shared, std::move(clip), p.volume);
    p.reply.send(ok());
  }

  void operator()(PlayTestMixed& p) {
    const char* refusal = nullptr;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->output_active) {
        refusal = text::kVirtualNotConfigured;
      } else if (!shared->mic_ready) {
        refusal = text::kMicNotConfigured;
      }
    }
    if (refusal) return p.reply.send(Err{refusal});
    auto decoder = audio::Decoder::from_memory(embedded_test_sound());
    if (!decoder) return p.reply.send(Err{text::kDecodeTestSound + decoder.error()});
    std::vector<float> clip = clip_from(*decoder.value(), "test sound");
    decoder.value().reset();
    install_clip(*shared, std::move(clip), 1.0f);
    p.reply.send(ok());
  }

  void operator()(StopMixed&) {
    std::lock_guard lock(shared->mutex);
    shared->clip_pos = shared->clip.size();
  }

  void operator()(SetMicGain& g) {
    std::lock_guard lock(shared->mutex);
    shared->mic_gain = g.gain;
  }
};

}  // namespace

void run_mixer(sync::Receiver<MixerCommand> requests, std::shared_ptr<MixerShared> shared) {
  MixerStreams streams;
  while (auto request = requests.recv()) {
    std::visit(Handler{streams, shared}, *request);
  }
  if (streams.output_stream) streams.output_stream.reset();
  if (streams.input_stream) streams.input_stream.reset();
  shared.reset();
}

}  // namespace brimtala::mixer

namespace brimtala {

void mixer_thread(sync::Receiver<MixerCommand> requests) {
  mixer::run_mixer(std::move(requests), std::make_shared<mixer::MixerShared>());
}

}  // namespace brimtala
