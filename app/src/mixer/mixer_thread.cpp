// The mixer thread: owns the two streams, decodes clips off the lock and installs them, frees
// each once it is over, and opens a device again by name once its stream has failed and it is
// back.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mixer/callbacks.h"
#include "mixer/clip.h"
#include "mixer/mixer.h"
#include "mixer/streams.h"
#include "sound/sound.h"

namespace brimtala::mixer {

namespace {

using Clock = std::chrono::steady_clock;

// How often a clip that is playing is looked at for its end while no request comes.
constexpr auto kClipEndCheck = std::chrono::milliseconds(250);
// How often a device whose stream failed is looked for: soon after the loss, since a server
// restart or a replug is over in a moment, then less often while it stays away.
constexpr auto kReopenFirst = std::chrono::milliseconds(250);
constexpr auto kReopenMost = std::chrono::milliseconds(2000);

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

void drop_clip(MixerShared& s) {
  std::vector<float> old;
  {
    std::lock_guard lock(s.mutex);
    old.swap(s.clip);
    s.clip_pos = 0;
  }
  // Freed here, off the lock, as in install_clip.
}

enum class ClipLeft { None, Playing };

// Frees the clip once the render side has read its last frame or it was stopped, or when it can
// no longer reach its end (no output is open). Says whether one is left playing.
ClipLeft release_clip_if_over(MixerShared& s) {
  {
    std::lock_guard lock(s.mutex);
    if (!clip_over(s) && s.output_active) return ClipLeft::Playing;
    if (s.clip.empty()) return ClipLeft::None;
  }
  drop_clip(s);
  return ClipLeft::None;
}

// One of the two devices as the thread last configured it.
struct Wanted {
  std::optional<std::string> name = {};
  uint64_t stream = 0;  // the number of its running stream; 0 when none runs
  // While its stream has failed and the device is not back: the answer of the plays that need it.
  std::optional<std::string> lost = {};
};

struct Mixer {
  MixerStreams streams = {};
  std::shared_ptr<MixerShared> shared;
  sync::WeakSender<MixerCommand> self;
  Wanted output = {}, mic = {};
  uint64_t last_stream = 0;
  Clock::duration reopen_every = kReopenFirst;
  Clock::time_point reopen_at{};

  StreamFailure failure(bool is_output, uint64_t stream) {
    return [self = self, is_output, stream](const std::string& error) {
      (void)self.send(StreamFailed{is_output, stream, error});
    };
  }

  // Opens one side by its wanted name under a new stream number, taken before the stream starts:
  // it may fail at once, and its news must not be taken for a stale stream's.
  Status open(bool is_output) {
    Wanted& w = is_output ? output : mic;
    w.stream = ++last_stream;
    Status r = is_output ? open_virtual_output(*w.name, streams.output_stream, shared,
                                               failure(true, w.stream))
                         : open_microphone(*w.name, streams.input_stream, shared,
                                           failure(false, w.stream));
    if (!r) w.stream = 0;
    return r;
  }

  bool any_lost() const { return output.lost || mic.lost; }

  void operator()(Configure& c) {
    if (streams.input_stream) streams.input_stream.reset();
    if (streams.output_stream) streams.output_stream.reset();
    {
      std::lock_guard lock(shared->mutex);
      shared->output_active = false;
      shared->mic_ready = false;
    }
    // What played before belongs to the old choice: the new devices start silent.
    drop_clip(*shared);
    output = Wanted{c.virtual_device};
    mic = Wanted{c.mic_device};
    Status r = ok();
    if (output.name) r = open(true);
    if (r && mic.name) r = open(false);
    c.reply.send(std::move(r));
  }

  void operator()(PlayMixed& p) {
    if (output.lost) return p.reply.send(Err{*output.lost});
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
    std::optional<std::string> refusal = output.lost;
    if (!refusal) {
      std::lock_guard lock(shared->mutex);
      if (!shared->output_active) {
        refusal = text::kVirtualNotConfigured;
      } else if (mic.lost) {
        refusal = mic.lost;
      } else if (!shared->mic_ready) {
        refusal = text::kMicNotConfigured;
      }
    }
    if (refusal) return p.reply.send(Err{std::move(*refusal)});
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

  void operator()(StreamFailed& f) {
    Wanted& w = f.output ? output : mic;
    // A stream closed since (by a Configure) is no news.
    if (w.stream == 0 || f.stream != w.stream) return;
    w.stream = 0;
    w.lost = (f.output ? text::kMixStreamError : text::kMicStreamError) + f.error;
    // The dead stream delivers nothing more; its device thread has ended or is ending.
    if (f.output) {
      streams.output_stream.reset();
    } else {
      streams.input_stream.reset();
    }
    {
      std::lock_guard lock(shared->mutex);
      (f.output ? shared->output_active : shared->mic_ready) = false;
    }
    // A clip on a dead output can never play out; the chat heard its start only.
    if (f.output) drop_clip(*shared);
    reopen_every = kReopenFirst;
    reopen_at = Clock::now() + reopen_every;
  }

  // Tries the lost devices again by name, and looks again later for those still away.
  void reopen() {
    if (output.lost && open(true)) {
      output.lost.reset();
      // What the microphone queued while nothing read it is stale: the voice starts afresh.
      std::lock_guard lock(shared->mutex);
      if (shared->mic_ready) reset_microphone(*shared, shared->mic_rate);
    }
    if (mic.lost && open(false)) mic.lost.reset();
    reopen_every = std::min<Clock::duration>(reopen_every * 2, kReopenMost);
    reopen_at = Clock::now() + reopen_every;
  }
};

}  // namespace

void run_mixer(sync::Receiver<MixerCommand> requests, std::shared_ptr<MixerShared> shared) {
  Mixer m{.shared = shared, .self = requests.weak_sender()};
  bool clip_playing = false;
  for (;;) {
    std::optional<MixerCommand> request;
    std::optional<Clock::time_point> deadline;
    if (clip_playing) deadline = Clock::now() + kClipEndCheck;
    if (m.any_lost()) deadline = deadline ? std::min(*deadline, m.reopen_at) : m.reopen_at;
    if (deadline) {
      if (requests.recv_until(*deadline, request) == sync::RecvStatus::Disconnected) break;
    } else {
      request = requests.recv();
      if (!request) break;
    }
    if (request) std::visit(m, *request);
    if (m.any_lost() && Clock::now() >= m.reopen_at) m.reopen();
    clip_playing = release_clip_if_over(*shared) == ClipLeft::Playing;
  }
  if (m.streams.output_stream) m.streams.output_stream.reset();
  if (m.streams.input_stream) m.streams.input_stream.reset();
  shared.reset();
}

}  // namespace brimtala::mixer

namespace brimtala {

void mixer_thread(sync::Receiver<MixerCommand> requests) {
  mixer::run_mixer(std::move(requests), std::make_shared<mixer::MixerShared>());
}

}  // namespace brimtala
