// The mixer thread: owns the two streams, decodes clips off the lock and installs them.
#include <memory>
#include <utility>
#include <vector>

#include "mixer/clip.h"
#include "mixer/mixer.h"
#include "mixer/streams.h"
#include "sound/sound.h"

namespace brimtala::mixer {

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
    auto decoder = sound::open_file(p.path);
    if (!decoder) return p.reply.send(Err{decoder.error()});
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
    auto decoder = sound::open_test_sound();
    if (!decoder) return p.reply.send(Err{decoder.error()});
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
