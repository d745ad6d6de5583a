// The mix behind an output stream.
//
// Every sink has a decoding thread of its own that pulls its sources, converts them to the
// stream's layout and keeps a ring of about 300 ms ahead of the device. The device thread only
// reads those rings: it mixes, applies volumes, counts finished sources and never allocates,
// locks or waits. A source whose read() blocks therefore stalls only its own sink, and only once
// its ring has run dry.
//
// The device thread walks an intrusive lock-free list of sinks. New sinks are pushed at its head
// by the owning thread; only the device thread unlinks, and it unlinks only sinks that are over
// (stopped, or released with nothing left to play). It frees nothing: the owning thread keeps a
// registry of every sink and releases one once the device thread has let go of it and its
// decoding thread has ended.
//
// A mix with no unfinished source pauses its device stream once it has written kIdleMs of
// silence after the last sample of a sound, which by then has been heard, so pausing cuts off
// nothing. A decoding thread resumes
// it once it has a device buffer of a new source ready (or all of a shorter one): a resumed
// stream starts from a full buffer, which must not run dry after the first few milliseconds.
//
// On a running stream a new source is not queued behind the silence the stream wrote last: once
// a device buffer of it is ready, the device writes over that silence from the next sample the
// server can still change. The mix counts the frames since anything last played (its silent
// tail); only those are given again, so what was heard is never cut or repeated.
#include "platform/audio/playback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/playback_convert.h"
#include "platform/audio/playback_ring.h"
#include "platform/fatal.h"
#include "platform/os/error.h"
#include "platform/os/thread.h"
#include "platform/sync/wake.h"

namespace brimtala::audio {

namespace {

constexpr uint32_t kRingMs = 300;
constexpr size_t kMarks = 64;             // source ends a sink can have in flight
constexpr size_t kMixFrames = 256;        // the device thread mixes in pieces of this size
constexpr size_t kFirstReadFrames = 256;  // small, so the first samples reach the ring at once
constexpr size_t kReadFrames = 2048;
constexpr uint32_t kMinSourceRate = 1000;  // Hz
// Far beyond the device buffer and the server's own latency, and long enough that sounds played
// one after another keep the stream running.
constexpr uint32_t kIdleMs = 500;

// Shared between a stream's mix and its sinks, so that a sink outliving the stream can still
// answer empty().
struct StreamFlags {
  std::atomic<bool> failed{false};
  // Set once the device thread's error path has stopped walking the sink list; only then may
  // the owning thread take the list over and free what is on it.
  std::atomic<bool> list_released{false};
  std::atomic<bool> shut_down{false};
  bool over() const {
    return failed.load(std::memory_order_acquire) || shut_down.load(std::memory_order_acquire);
  }
};

}  // namespace

class SinkState {
 public:
  SinkState(const StreamConfig& config, std::shared_ptr<StreamFlags> flags)
      : config(config),
        flags(std::move(flags)),
        ring(static_cast<size_t>(config.sample_rate) * kRingMs / 1000 * config.channels),
        marks(kMarks) {}

  void wake() {
    wake_seq.fetch_add(1, std::memory_order_release);
    sync::wake_one(wake_seq);
  }
  bool over() const { return stopped.load(std::memory_order_acquire) || flags->over(); }
  // Nothing more will come out of this sink: the device thread may let go of it.
  bool done() const {
    return stopped.load(std::memory_order_acquire) ||
           (released.load(std::memory_order_acquire) &&
            unfinished.load(std::memory_order_acquire) == 0);
  }

  const StreamConfig config;
  const std::shared_ptr<StreamFlags> flags;
  std::weak_ptr<MixCore> core;

  // Producer: the decoding thread. Consumer: the device thread.
  SpscRing<float> ring;
  SpscRing<uint64_t> marks;  // ring positions at which a source ends

  std::atomic<float> volume{1.0f};
  std::atomic<bool> stopped{false};
  std::atomic<bool> released{false};
  std::atomic<int> unfinished{0};
  std::atomic<bool> want_space{false};
  sync::WakeWord wake_seq{0};
  std::atomic<bool> worker_done{false};

  // Device thread's list link; `unlinked` is set once the device thread has let go.
  std::atomic<SinkState*> mix_next{nullptr};
  std::atomic<bool> unlinked{false};

  std::mutex pending_mu;  // owning thread and decoding thread only; never the device thread
  std::deque<std::unique_ptr<Source>> pending;

  std::thread worker;  // owning thread only
};

class MixCore : public std::enable_shared_from_this<MixCore> {
 public:
  explicit MixCore(const StreamConfig& config)
      : config_(config),
        flags_(std::make_shared<StreamFlags>()),
        acc_(kMixFrames * config.channels),
        pause_after_frames_(uint64_t{config.sample_rate} * kIdleMs / 1000) {}
  ~MixCore() { shut_down(); }

  const StreamConfig& config() const { return config_; }

  // Owning thread, before anything else: the device stream this mix feeds, and its start.
  Status start(Stream device);

  // Owning thread.
  std::shared_ptr<SinkState> add_sink();
  void append(SinkState& s, std::unique_ptr<Source> source);
  void reap();
  void shut_down();
  bool usable() const { return !flags_->shut_down.load(std::memory_order_acquire); }
  bool failed() const { return flags_->failed.load(std::memory_order_acquire); }

  // Any thread but the device thread: a paused device stream asks for data again.
  void wake_device();
  // Decoding thread, once a source is ready to be heard: a running stream writes it over its
  // queued silence.
  void hurry_device();

  // Device thread.
  template <class T>
  void render(std::span<T> out);
  void on_error(const std::string& error);

 private:
  bool mix_sink(SinkState& s, size_t samples);
  void unlink(SinkState* prev, SinkState* s);
  bool any_unfinished() const;
  void after_render(bool busy, size_t frames);
  void decode(SinkState& s);

  const StreamConfig config_;
  const std::shared_ptr<StreamFlags> flags_;
  std::atomic<SinkState*> head_{nullptr};
  std::vector<float> acc_;  // device thread

  std::mutex control_mu_;
  std::vector<std::shared_ptr<SinkState>> sinks_;  // control_mu_

  // Taken by the threads that close or resume the device stream, never by the device thread.
  std::mutex device_mu_;
  Stream device_;
  // Set by the device thread just before it pauses the stream; whoever clears it resumes it.
  std::atomic<bool> paused_{false};
  const uint64_t pause_after_frames_;
  uint64_t idle_frames_ = 0;  // device thread
  uint64_t silent_tail_ = 0;  // device thread: frames since a sink last played or ended a source
  size_t wake_samples_ = 0;   // a device buffer; set before any decoding thread starts
};

// ---- owning thread

Status MixCore::start(Stream device) {
  // No other thread knows of this mix yet.
  device_ = std::move(device);
  wake_samples_ =
      size_t{device_.request().buffer_ms} * config_.sample_rate / 1000 * config_.channels;
  device_.set_rewrite(Rewrite{
      [this] { return static_cast<size_t>(silent_tail_); },
      [this](size_t frames) {
        silent_tail_ -= std::min<uint64_t>(frames, silent_tail_);
        idle_frames_ -= std::min<uint64_t>(frames, idle_frames_);
      },
  });
  return device_.play();
}

void MixCore::wake_device() {
  if (!paused_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(device_mu_);
  if (paused_.exchange(false, std::memory_order_seq_cst)) device_.resume();
}

void MixCore::hurry_device() {
  if (paused_.load(std::memory_order_seq_cst)) return;  // its resume fills the buffer afresh
  std::lock_guard lock(device_mu_);
  device_.rewrite();
}

std::shared_ptr<SinkState> MixCore::add_sink() {
  std::lock_guard lock(control_mu_);
  if (flags_->shut_down.load()) return nullptr;
  auto s = std::make_shared<SinkState>(config_, flags_);
  s->core = weak_from_this();
  if (flags_->failed.load(std::memory_order_acquire)) {
    s->unlinked.store(true);  // the device thread will never see it
  } else {
    SinkState* old = head_.load(std::memory_order_acquire);
    do {
      s->mix_next.store(old, std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(old, s.get(), std::memory_order_release,
                                          std::memory_order_acquire));
  }
  sinks_.push_back(s);
  return s;
}

void MixCore::append(SinkState& s, std::unique_ptr<Source> source) {
  std::lock_guard lock(control_mu_);
  if (s.over()) return;  // a stopped sink, or a stream that can no longer play: dropped
  // Counted before the decoding thread can see it; seq_cst: see after_render().
  s.unfinished.fetch_add(1, std::memory_order_seq_cst);
  {
    std::lock_guard p(s.pending_mu);
    s.pending.push_back(std::move(source));
  }
  if (!s.worker.joinable()) {
    s.worker = std::thread([this, &s] { decode(s); });
  } else {
    s.wake();
  }
}

void MixCore::reap() {
  std::lock_guard lock(control_mu_);
  if (flags_->list_released.load(std::memory_order_acquire)) {
    // The device thread has run its last callback: the list is ours now.
    head_.store(nullptr, std::memory_order_relaxed);
    for (auto& s : sinks_) s->unlinked.store(true, std::memory_order_relaxed);
  }
  // A Sink that still holds a reaped state keeps it alive on its own.
  std::erase_if(sinks_, [](const std::shared_ptr<SinkState>& s) {
    if (!s->unlinked.load(std::memory_order_acquire)) return false;
    if (s->worker.joinable()) {
      if (!s->worker_done.load(std::memory_order_acquire)) return false;
      s->worker.join();
    }
    return true;
  });
}

void MixCore::shut_down() {
  {
    std::lock_guard lock(device_mu_);
    device_.close();  // no callback runs after this
  }
  std::lock_guard lock(control_mu_);
  if (flags_->shut_down.exchange(true)) return;
  for (auto& s : sinks_) s->wake();
  // A decoding thread inside a blocking read() is waited for: sources die on their own thread.
  for (auto& s : sinks_) {
    if (s->worker.joinable()) s->worker.join();
  }
  sinks_.clear();
  head_.store(nullptr);
}

// ---- decoding thread

void MixCore::decode(SinkState& s) {
  os::name_this_thread("audio-decode");
  const uint16_t ch = config_.channels;
  std::vector<int16_t> in;
  std::vector<float> out;
  std::unique_ptr<Source> cur;
  std::optional<FrameConverter> conv;
  bool first_read = true;
  size_t pushed = 0;  // of the current source
  bool hurried = false;  // the current source has asked a running stream to write it now

  // Waits until woken; `ready` re-checks what was waited for after announcing the wait, so a
  // wake between check and sleep is never lost.
  auto wait_for_room = [&](uint32_t seq, auto ready) {
    s.want_space.store(true, std::memory_order_seq_cst);
    if (!ready()) sync::wait_while_equal(s.wake_seq, seq);
    s.want_space.store(false, std::memory_order_relaxed);
  };
  auto push_all = [&](const float* data, size_t n) {
    while (!s.ring.push(data, n)) {
      uint32_t seq = s.wake_seq.load(std::memory_order_acquire);
      if (s.over()) return false;
      wait_for_room(seq, [&] { return s.ring.write_space() >= n; });
    }
    return true;
  };
  auto end_source = [&]() {
    size_t n = conv->finish(out.data());
    if (n && !push_all(out.data(), n)) return false;
    const uint64_t mark = s.ring.total_written();
    while (!s.marks.push(&mark, 1)) {
      uint32_t seq = s.wake_seq.load(std::memory_order_acquire);
      if (s.over()) return false;
      wait_for_room(seq, [&] { return s.marks.write_space() > 0; });
    }
    // Even a source without a sample has to be played to its end by the device thread. A
    // running stream rewrites; a paused one is resumed and fills afresh.
    if (!hurried) hurry_device();
    hurried = false;
    wake_device();
    pushed = 0;
    cur.reset();
    conv.reset();
    return true;
  };

  for (;;) {
    const uint32_t seq = s.wake_seq.load(std::memory_order_acquire);
    if (s.over()) break;
    if (!cur) {
      {
        std::lock_guard p(s.pending_mu);
        if (!s.pending.empty()) {
          cur = std::move(s.pending.front());
          s.pending.pop_front();
        }
      }
      if (!cur) {
        if (s.released.load(std::memory_order_acquire)) break;
        sync::wait_while_equal(s.wake_seq, seq);
        continue;
      }
      const uint16_t src_ch = cur->channels();
      const uint32_t src_rate = cur->sample_rate();
      // Below kMinSourceRate a read's output buffer (sized for the largest upsampling) would take
      // hundreds of megabytes, for a rate no real recording has.
      if (src_ch == 0 || src_ch > 32 || src_rate < kMinSourceRate) {
        // Nothing sensible can be played from it: it ends at once.
        conv.emplace(1, config_.sample_rate, ch, config_.sample_rate);
        if (!end_source()) break;
        continue;
      }
      conv.emplace(src_ch, src_rate, ch, config_.sample_rate);
      in.resize(kReadFrames * src_ch);
      out.resize(conv->max_output(kReadFrames * src_ch) + conv->max_output(0));
    }

    const size_t room_frames = s.ring.write_space() / ch;
    const size_t want_frames = first_read ? kFirstReadFrames : kReadFrames;
    size_t in_frames = std::min(conv->input_frames_for(room_frames), want_frames);
    if (in_frames < std::min(want_frames, conv->input_frames_for(s.ring.capacity() / ch / 4))) {
      // Wait until a quarter of the ring is free, so the thread wakes a few times a second.
      const size_t need = s.ring.capacity() / 4;
      wait_for_room(seq, [&] { return s.ring.write_space() >= need || s.over(); });
      continue;
    }
    const size_t src_ch = conv->src_channels();
    size_t got = cur->read(std::span<int16_t>(in.data(), in_frames * src_ch));
    first_read = false;
    if (got == 0) {
      if (!end_source()) break;
      continue;
    }
    size_t n = conv->process(std::span<const int16_t>(in.data(), got), out.data());
    if (n && !push_all(out.data(), n)) break;
    pushed += n;
    if (pushed >= wake_samples_) {
      if (!hurried) hurry_device();
      hurried = true;
      wake_device();
    }
  }

  // Sources are released here, on the thread that read them.
  cur.reset();
  {
    std::lock_guard p(s.pending_mu);
    s.pending.clear();
  }
  s.worker_done.store(true, std::memory_order_release);
}

// ---- device thread

// Whether the sink played anything (or a source of it ended) in this piece.
bool MixCore::mix_sink(SinkState& s, size_t samples) {
  const float gain = s.volume.load(std::memory_order_relaxed);
  const size_t n = std::min(samples, s.ring.readable());
  for (size_t i = 0; i < n; ++i) acc_[i] += s.ring.at(i) * gain;
  if (n) s.ring.consume(n);
  bool ended = false;
  while (s.marks.readable() > 0 && s.marks.at(0) <= s.ring.total_read()) {
    s.marks.consume(1);
    s.unfinished.fetch_sub(1, std::memory_order_acq_rel);
    ended = true;
  }
  // Wake the decoding thread only once a good share of its ring is free: a few wake-ups a second.
  if ((n || ended) && s.want_space.load(std::memory_order_seq_cst) &&
      (ended || s.ring.capacity() - s.ring.readable() >= s.ring.capacity() / 4)) {
    s.wake();
  }
  return n || ended;
}

void MixCore::unlink(SinkState* prev, SinkState* s) {
  SinkState* next = s->mix_next.load(std::memory_order_acquire);
  if (!prev) {
    SinkState* expected = s;
    if (head_.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) return;
    // Sinks were added in front meanwhile: s is further down now.
    prev = head_.load(std::memory_order_acquire);
    while (prev->mix_next.load(std::memory_order_acquire) != s) {
      prev = prev->mix_next.load(std::memory_order_acquire);
    }
  }
  prev->mix_next.store(next, std::memory_order_release);
}

template <class T>
void MixCore::render(std::span<T> out) {
  const size_t ch = config_.channels;
  const size_t frames = out.size() / ch;
  bool busy = false;
  for (size_t off = 0; off < frames; off += kMixFrames) {
    const size_t n = std::min(kMixFrames, frames - off) * ch;
    std::fill_n(acc_.begin(), n, 0.0f);
    SinkState* prev = nullptr;
    bool heard = false;
    for (SinkState* s = head_.load(std::memory_order_acquire); s;) {
      SinkState* next = s->mix_next.load(std::memory_order_acquire);
      if (s->done()) {
        unlink(prev, s);
        s->unlinked.store(true, std::memory_order_release);  // last touch
      } else {
        // A piece that ends a sound counts as busy: the silence that lets the stream pause
        // starts after it, even when a short sound begins and ends within one piece.
        const bool played = mix_sink(*s, n);
        heard = heard || played;
        busy = busy || played || s->unfinished.load(std::memory_order_relaxed) > 0;
        prev = s;
      }
      s = next;
    }
    silent_tail_ = heard ? 0 : silent_tail_ + n / ch;
    T* dst = out.data() + off * ch;
    for (size_t i = 0; i < n; ++i) {
      const float x = std::clamp(acc_[i], -1.0f, 1.0f);
      if constexpr (std::is_same_v<T, float>) {
        dst[i] = x;
      } else {
        const long v = std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L);
        if constexpr (std::is_same_v<T, int16_t>) {
          dst[i] = static_cast<int16_t>(v);
        } else {
          dst[i] = static_cast<uint16_t>(v + 32768);
        }
      }
    }
  }
  after_render(busy, frames);
}

bool MixCore::any_unfinished() const {
  for (SinkState* s = head_.load(std::memory_order_acquire); s;
       s = s->mix_next.load(std::memory_order_acquire)) {
    if (!s->over() && s->unfinished.load(std::memory_order_seq_cst) > 0) return true;
  }
  return false;
}

void MixCore::after_render(bool busy, size_t frames) {
  if (busy) {
    idle_frames_ = 0;
    return;
  }
  idle_frames_ = std::min(idle_frames_ + frames, pause_after_frames_);
  if (idle_frames_ < pause_after_frames_) return;
  // The flag goes up before the sinks are looked at again, and an append counts its source
  // before its decoding thread looks at the flag (both seq_cst): either the source is seen here,
  // or its decoding thread sees the flag and resumes the stream, which waits for this callback
  // to end and so comes after the pause.
  paused_.store(true, std::memory_order_seq_cst);
  if (any_unfinished()) {
    paused_.store(false, std::memory_order_seq_cst);
    return;
  }
  device_.pause();
}

void MixCore::on_error(const std::string& error) {
  flags_->failed.store(true, std::memory_order_release);
  // Decoding threads end and let go of their sources; the sinks now read as empty.
  for (SinkState* s = head_.load(std::memory_order_acquire); s;
       s = s->mix_next.load(std::memory_order_acquire)) {
    s->wake();
  }
  flags_->list_released.store(true, std::memory_order_release);
  os::write_error_line(std::string(text::kOutputStreamErrorPrefix) + error);
}

// ---- OutputStream

OutputStream::OutputStream() = default;
OutputStream::OutputStream(OutputStream&&) noexcept = default;

OutputStream& OutputStream::operator=(OutputStream&& o) noexcept {
  if (this != &o) {
    if (core_) core_->shut_down();
    core_ = std::move(o.core_);
    config_ = o.config_;
  }
  return *this;
}

OutputStream::~OutputStream() {
  if (core_) core_->shut_down();
}

OutputStreamHandle OutputStream::handle() const { return OutputStreamHandle(core_); }

const StreamConfig& OutputStream::config() const { return config_; }

bool OutputStream::failed() const { return core_ && core_->failed(); }

Result<OutputStream> open_output_stream(const Device& device, const StreamConfig& config) {
  if (!is_callback_format(config.format) || config.channels == 0 || config.sample_rate == 0) {
    return Err{text::kConfigNotSupported};
  }
  auto core = std::make_shared<MixCore>(config);
  MixCore* c = core.get();
  auto data = output_callback(config.format, [c](auto out) { c->render(out); });
  StreamRequest req;
  req.channels = config.channels;
  req.sample_rate = config.sample_rate;
  auto stream = build_output_stream(device, req, std::move(*data),
                                    [c](const std::string& e) { c->on_error(e); });
  if (!stream) return Err{stream.error()};
  Status started = core->start(std::move(stream).value());
  if (!started) return Err{started.error()};
  OutputStream out;
  out.core_ = std::move(core);
  out.config_ = config;
  return out;
}

Result<OutputStream> open_output_stream(const Device& device) {
  auto def = device.default_output_config();
  if (!def) return Err{def.error()};
  std::optional<std::string> first_error;
  bool tried_default = false;
  if (is_callback_format(def.value().format)) {
    auto r = open_output_stream(device, def.value());
    if (r) return r;
    first_error = r.error();
    tried_default = true;
    if (first_error == text::kDeviceGone) return Err{*first_error};
  }
  auto others = device.supported_output_configs();
  if (!others) return Err{first_error ? *first_error : others.error()};
  for (const StreamConfig& cfg : others.value()) {
    if (tried_default && cfg == def.value()) continue;
    auto r = open_output_stream(device, cfg);
    if (r) return r;
    if (!first_error) first_error = r.error();
    if (r.error() == text::kDeviceGone) break;
  }
  return Err{first_error ? *first_error : std::string(text::kConfigNotSupported)};
}

Result<OutputStream> open_default_output_stream() {
  auto def = default_output_device();
  if (!def) return Err{def.error()};
  if (!def.value()) return Err{text::kNoDevice};
  const Device& dev = *def.value();
  auto r = open_output_stream(dev);
  if (r) return r;
  auto all = list_devices();
  if (!all) return Err{r.error()};
  for (const Device& d : all.value()) {
    if (!d.supports_output() || d.same_endpoint(dev)) continue;
    auto other = open_output_stream(d);
    if (other) return other;
  }
  return Err{r.error()};
}

// ---- Sink

Sink::Sink(std::shared_ptr<SinkState> s) : state_(std::move(s)) {}
Sink::Sink(Sink&& o) noexcept : state_(std::move(o.state_)), detached_(o.detached_) {}

Sink& Sink::operator=(Sink&& o) noexcept {
  if (this != &o) {
    Sink gone(std::move(*this));
    state_ = std::move(o.state_);
    detached_ = o.detached_;
  }
  return *this;
}

Result<Sink> Sink::create(const OutputStreamHandle& handle) {
  std::shared_ptr<MixCore> core = handle.lock();
  if (!core || !core->usable()) return Err{text::kNoDevice};
  core->reap();
  auto s = core->add_sink();
  if (!s) return Err{text::kNoDevice};
  return Sink(std::move(s));
}

Sink::~Sink() {
  if (!state_) return;
  if (!detached_) state_->stopped.store(true, std::memory_order_release);
  state_->released.store(true, std::memory_order_release);
  state_->wake();
  if (auto core = state_->core.lock()) {
    // Only the device thread lets go of a sink: a paused stream runs once more for it, so that
    // sinks released while nothing plays (a failed Play, say) do not pile up.
    core->wake_device();
    core->reap();
  }
}

void Sink::append(std::unique_ptr<Source> source) {
  if (!state_ || !source) return;
  // A sink whose stream is gone plays nothing; the source is dropped.
  auto core = state_->core.lock();
  if (!core) return;
  core->append(*state_, std::move(source));
}

void Sink::set_volume(float factor) {
  if (!state_) return;
  if (!(factor >= 0.0f)) factor = 0.0f;  // NaN too
  state_->volume.store(factor, std::memory_order_relaxed);
}

void Sink::stop() {
  if (!state_) return;
  state_->stopped.store(true, std::memory_order_release);
  state_->wake();
}

void Sink::detach() { detached_ = true; }

bool Sink::empty() const {
  if (!state_) return true;
  return state_->over() || state_->unfinished.load(std::memory_order_acquire) == 0;
}

}  // namespace brimtala::audio
