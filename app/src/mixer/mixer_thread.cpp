// The mixer thread: owns the two streams, decodes clips off the lock and installs them.
#include <unistd.h>

#include <type_traits>

#include "engine/test_sound.h"
#include "mixer/mixer.h"
#include "mixer/mixer_shared.h"
#include "platform/audio/decoder.h"
#include "platform/os/file.h"

namespace brimtala::mixer {

DecodedAudio decode_all(audio::Decoder& decoder) {
  DecodedAudio a;
  const size_t src_channels = decoder.channels() == 0 ? 1 : decoder.channels();
  a.rate = decoder.sample_rate();
  a.channels = src_channels >= 2 ? 2 : 1;
  // A rate the decoder does not know is bounded as if it were the mix rate.
  const uint64_t frame_limit = uint64_t{kMaxClipSeconds} * (a.rate == 0 ? kMixRate : a.rate);

  float frame[2] = {0.0f, 0.0f};
  size_t in_frame = 0;
  uint64_t frames = 0;
  while (auto s = decoder.next_sample()) {
    if (frames == frame_limit) {
      a.truncated = true;
      break;
    }
    if (in_frame < 2) frame[in_frame] = static_cast<float>(*s) * 0x1p-15f;
    if (++in_frame == src_channels) {
      // Only whole frames are kept: a trailing partial frame would be dropped by the
      // conversion anyway.
      a.samples.push_back(frame[0]);
      if (a.channels == 2) a.samples.push_back(frame[1]);
      in_frame = 0;
      ++frames;
    }
  }
  return a;
}

std::vector<float> clip_from(audio::Decoder& decoder, const std::string& what) {
  DecodedAudio a = decode_all(decoder);
  if (a.truncated) {
    std::string line = "Звук длиннее " + std::to_string(kMaxClipSeconds / 60) +
                       " минут, в микс взяты первые " + std::to_string(kMaxClipSeconds / 60) +
                       " минут: " + what + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  std::vector<float> samples = std::move(a.samples);
  return to_stereo_48k(samples, a.channels, a.rate);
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
