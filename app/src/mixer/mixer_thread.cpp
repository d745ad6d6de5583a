// The mixer thread: owns the two streams, decodes clips off the lock and installs them, and
// frees each once it is over.
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "mixer/clip.h"
#include "mixer/mixer.h"
#include "mixer/streams.h"
#include "sound/sound.h"

namespace brimtala::mixer {

namespace {

// How often a clip that is playing is looked at for its end while no request comes.
constexpr auto kClipEndCheck = std::chrono::milliseconds(250);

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

// Frees the clip once the render side has read its last frame or it was stopped. True while a
// clip is left that can still reach its end (the output is open), so is worth looking at again.
bool release_clip_if_over(MixerShared& s) {
  std::vector<float> over;
  {
    std::lock_guard lock(s.mutex);
    if (!clip_over(s)) return s.output_active;
    over.swap(s.clip);
    s.clip_pos = 0;
  }
  return false;  // `over` is freed here, off the lock, as in install_clip
}

}  // namespace

void run_mixer(sync::Receiver<MixerCommand> requests, std::shared_ptr<MixerShared> shared) {
  MixerStreams streams;
  bool clip_playing = false;
  for (;;) {
    std::optional<MixerCommand> request;
    if (clip_playing) {
      if (requests.recv_until(std::chrono::steady_clock::now() + kClipEndCheck, request) ==
          sync::RecvStatus::Disconnected) {
        break;
      }
    } else {
      request = requests.recv();
      if (!request) break;
    }
    if (request) std::visit(Handler{streams, shared}, *request);
    clip_playing = release_clip_if_over(*shared);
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
