// Device streams: one connection (threaded main loop + context) per stream, so each stream has
// a device thread of its own and a stalled stream cannot hold up another one.
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/pulse/internal.h"
#include "platform/audio/pulse/stream_hooks.h"
#include "platform/audio/stream_backend.h"
#include "platform/fatal.h"

namespace brimtala::audio {

using pulse::Connection;
using pulse::LoopLock;

namespace {
constexpr uint32_t kDefaultBufferMs = 20;
// Holes and u16 conversion are handled in pieces of this many samples, from memory set aside
// when the stream is built.
constexpr size_t kScratchSamples = 4096;

std::mutex g_hook_mu;
std::shared_ptr<const std::function<void(pulse::StreamPoint)>> g_hook;  // g_hook_mu
std::atomic<bool> g_hook_set{false};

void run_hook(pulse::StreamPoint p) {
  if (!g_hook_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const std::function<void(pulse::StreamPoint)>> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook && *hook) (*hook)(p);
}
}  // namespace

void pulse::set_stream_hook(std::function<void(StreamPoint)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook_set.store(bool(hook), std::memory_order_release);
  g_hook =
      hook ? std::make_shared<const std::function<void(StreamPoint)>>(std::move(hook)) : nullptr;
}

class PulseStream final : public StreamImpl {
 public:
  enum class Dir { Output, Input };

  PulseStream(std::unique_ptr<Connection> conn, const StreamRequest& req, Dir dir,
              SampleFormat format, OutputCallback out, InputCallback in, ErrorCallback err)
      : conn_(std::move(conn)),
        req_(req),
        dir_(dir),
        format_(format),
        out_cb_(std::move(out)),
        in_cb_(std::move(in)),
        err_cb_(std::move(err)) {
    if (dir_ == Dir::Input) {
      scratch_u16_.resize(kScratchSamples);
      zeros_.assign(kScratchSamples * sizeof(float), 0);
    }
  }
  ~PulseStream() { close(); }

  Status connect(const DeviceInfo& info);
  Status play() override;
  void close() override;
  void set_paused(bool paused) override;
  Result<uint32_t> latency_us() const override;
  const StreamRequest& request() const override { return req_; }
  void rewrite() override;

 private:
  static void on_stream_state(pa_stream* s, void* self);
  static void on_context_state(pa_context* c, void* self);
  static void on_write(pa_stream* s, size_t nbytes, void* self);
  static void on_read(pa_stream* s, size_t nbytes, void* self);
  static void on_start(pa_mainloop_api*, void* self);
  static void on_cork(pa_stream*, int success, void* self);
  static void on_step(pa_mainloop_api* api, pa_defer_event* e, void* self);
  static void on_server_event(pa_context*, pa_subscription_event_type_t t, uint32_t index,
                              void* self);
  static void on_underflow(pa_stream*, void* self);
  static void on_device_source_info(pa_context*, const pa_source_info* i, int eol, void* self);
  // Device thread, in every callback: real-time scheduling at once, or for a stream that runs
  // while idle, once any stream has underrun.
  void go_realtime_if_due();

  // At READY: whether the server put the stream on the device asked for, and the watch on that
  // device's removal; false when the device is gone. Lock held.
  bool take_device();
  // Whether the server has reported the removal of that device since the watch began.
  bool removal_seen(uint32_t facility, uint32_t index) const;

  // The server's side of the stream, made in connect() and made again when a paused stream
  // resumes; lock held.
  pa_stream* open_server_stream();
  void release_server_stream();
  void kick();  // step() runs soon on the loop
  void step();

  void fail(int pa_error);
  // The first piece goes where `offset` and `seek` place it, the rest behind it.
  void fill(size_t nbytes, int64_t offset = 0, pa_seek_mode_t seek = PA_SEEK_RELATIVE);
  static void on_rewrite(pa_mainloop_api*, void* self);
  static void on_server_info(pa_context*, const pa_server_info* i, void* self);
  void write_over_silence();
  void deliver(const void* data, size_t bytes);
  void deliver_hole(size_t bytes);
  size_t sample_bytes() const { return format_ == SampleFormat::F32 ? 4 : 2; }
  size_t frame_bytes() const { return sample_bytes() * req_.channels; }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  // What the server's stream is made with (set in connect()).
  std::string device_name_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  pa_buffer_attr attr_{};
  pa_stream_flags_t flags_{};
  uint32_t device_index_ = PA_INVALID_INDEX;
  // A capture stream on a sink's monitor: that sink, which takes the monitor with it.
  uint32_t monitored_sink_ = PA_INVALID_INDEX;
  bool monitored_sink_known_ = false;
  // Removals reported while the index they are judged against is not known yet (before READY, or
  // before a monitor's sink is known), with later additions of the same index taken back out:
  // the server may give a freed index to a new device.
  std::vector<std::pair<uint32_t, uint32_t>> removed_;  // facility, index
  StreamRequest req_;
  Dir dir_;
  SampleFormat format_;
  OutputCallback out_cb_;
  InputCallback in_cb_;
  ErrorCallback err_cb_;

  // All below: guarded by the loop lock (callbacks run with it held).
  bool built_ = false;
  bool playing_ = false;
  bool dead_ = false;
  bool dead_device_gone_ = false;
  std::string dead_text_;
  bool start_done_ = false;
  bool start_ok_ = false;
  bool rewrite_asked_ = false;
  bool rewrites_exact_ = false;  // the server places a rewrite where its device reads next
  // An output stream's place at the server: held (its server stream is ready), being made again
  // after a pause, or given up. Only step() moves it, towards what pause() and resume() asked
  // for last (want_paused_).
  enum class Place { Held, Opening, Released };
  Place place_ = Place::Held;
  bool want_paused_ = false;
  bool corked_ = true;  // held but not yet told to run: built corked, or just made again
  pa_defer_event* step_event_ = nullptr;
  bool realtime_ = false;  // real-time scheduling has been asked for the device thread
  std::vector<uint16_t> scratch_u16_;
  std::vector<unsigned char> zeros_;
};

// The device thread does bounded work only (callbacks must not block), so it may run ahead of
// ordinary threads: on a busy machine a 20 ms buffer otherwise runs dry while the thread waits
// for a processor. It gets real-time scheduling, just below the server's device threads. A stream
// that runs while nothing plays starts at the priority of the server's main thread instead, and
// turns real-time at the first underrun of any of the program's streams, the sign that the
// machine is too busy for that: a real-time thread is woken on its own processor rather than
// beside the thread that woke it, which costs a stream that runs all day half as much processor
// time again on an idle machine. Where either is not permitted the thread keeps its normal
// priority.
namespace {
std::atomic<bool> g_underrun_seen{false};

void raise_priority() {
  sched_param p{};
  (void)sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &p);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11);
}
}  // namespace

void PulseStream::go_realtime_if_due() {
  if (realtime_) return;
  if (req_.runs_while_idle && !g_underrun_seen.load(std::memory_order_relaxed)) return;
  realtime_ = true;
  sched_param p{};
  p.sched_priority = 4;
  (void)sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &p);
}

void PulseStream::on_stream_state(pa_stream* s, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED) me->fail(pa_context_errno(me->conn_->context()));
  if (st == PA_STREAM_READY && me->place_ == Place::Opening) {
    me->place_ = Place::Held;
    if (!me->take_device()) {
      me->fail(PA_ERR_NOENTITY);
    } else {
      me->kick();  // filled and started by step(), never let go of inside its own callback
    }
  }
  pa_threaded_mainloop_signal(me->conn_->loop(), 0);
}

void PulseStream::on_context_state(pa_context* c, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) me->fail(pa_context_errno(c));
  pa_threaded_mainloop_signal(me->conn_->loop(), 0);
}

void PulseStream::fail(int pa_error) {
  if (!built_ || dead_) return;
  dead_ = true;
  dead_device_gone_ = pulse::is_device_gone(pa_error);
  dead_text_ = pulse::error_text(pa_error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : pa_error);
  if (err_cb_) err_cb_(dead_text_);
}

void PulseStream::on_write(pa_stream*, size_t nbytes, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  me->go_realtime_if_due();
  // A corked stream is filled once, by whatever starts it.
  if (me->playing_ && !me->dead_ && me->place_ == Place::Held && !me->corked_ &&
      !me->want_paused_) {
    me->fill(nbytes);
  }
}

void PulseStream::fill(size_t nbytes, int64_t offset, pa_seek_mode_t seek) {
  const size_t fb = frame_bytes();
  while (nbytes >= fb && !want_paused_) {
    void* data = nullptr;
    size_t n = nbytes;
    if (pa_stream_begin_write(stream_, &data, &n) < 0 || !data) return;
    n = std::min(n, nbytes);
    n -= n % fb;
    if (n == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    const size_t samples = n / sample_bytes();
    fill_from_callback(out_cb_, data, samples);
    if (pa_stream_write(stream_, data, n, nullptr, offset, seek) < 0) return;
    nbytes -= n;
    offset = 0;
    seek = PA_SEEK_RELATIVE;
  }
}

// The server's read index moves on while a write travels, so the write is placed relative to it:
// PulseAudio places it on its device thread, on the next sample the device takes, never before.
// PipeWire's server places it on its main thread against a read index its real-time thread moves
// on meanwhile: on a busy machine the start of the sound can land behind it and be lost (a whole
// period, seen on the test desktop), so there the stream keeps queueing behind its silence. The queue is no longer than
// what was written since the server last told where it read (plus what a rewind of the sink can
// give back to it), so a rewrite that starts that far from the end of the data callback's silent
// tail stays within that silence, wherever the read index has got to. No sink rewind is needed:
// the server has not taken any of what is replaced.
void PulseStream::rewrite() {
  if (!conn_ || dir_ != Dir::Output || !rewrite_.silent_tail) return;
  LoopLock lock(conn_->loop());
  if (!playing_ || dead_ || rewrite_asked_) return;
  rewrite_asked_ = true;
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(conn_->loop()), on_rewrite, this);
}

void PulseStream::on_rewrite(pa_mainloop_api*, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  me->rewrite_asked_ = false;
  me->write_over_silence();
}

void PulseStream::on_server_info(pa_context*, const pa_server_info* i, void* self) {
  pulse::InCallback in;
  static_cast<PulseStream*>(self)->rewrites_exact_ =
      i && i->server_name && !std::strstr(i->server_name, "PipeWire");
}

void PulseStream::write_over_silence() {
  if (!rewrites_exact_) return;
  if (!stream_ || dead_ || !playing_ || place_ != Place::Held || corked_ || want_paused_) return;
  const pa_timing_info* t = pa_stream_get_timing_info(stream_);
  if (!t || t->write_index_corrupt || t->read_index_corrupt || t->write_index <= t->read_index) {
    return;
  }
  const size_t fb = frame_bytes();
  const size_t queued = static_cast<size_t>(t->write_index - t->read_index) / fb;
  const size_t slack = pa_usec_to_bytes(t->sink_usec, &spec_) / fb;
  const size_t tail = rewrite_.silent_tail();
  if (tail <= slack) return;
  const size_t skip = queued + slack > tail ? queued + slack - tail : 0;
  if (skip >= queued) return;
  rewrite_.take_back(queued - skip);
  fill((queued - skip) * fb, static_cast<int64_t>(skip * fb), PA_SEEK_RELATIVE_ON_READ);
  // Where the queue ends is known again once the server has told where it reads.
  if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

void PulseStream::on_underflow(pa_stream*, void* self) {
  pulse::InCallback in;
  g_underrun_seen.store(true, std::memory_order_relaxed);
  static_cast<PulseStream*>(self)->go_realtime_if_due();
}

void PulseStream::on_read(pa_stream* s, size_t, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  me->go_realtime_if_due();
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    if (me->playing_ && !me->dead_) {
      if (data) {
        me->deliver(data, n);
      } else {
        me->deliver_hole(n);  // lost capture: keep the timeline with silence
      }
    }
    pa_stream_drop(s);
  }
}

void PulseStream::deliver(const void* data, size_t bytes) {
  const size_t samples = bytes / frame_bytes() * req_.channels;
  switch (in_cb_.index()) {
    case 0:
      std::get<0>(in_cb_)(std::span<const float>(static_cast<const float*>(data), samples));
      break;
    case 1:
      std::get<1>(in_cb_)(std::span<const int16_t>(static_cast<const int16_t*>(data), samples));
      break;
    case 2: {
      const auto* s = static_cast<const uint16_t*>(data);
      const size_t piece = kScratchSamples / req_.channels * req_.channels;
      for (size_t off = 0; off < samples; off += piece) {
        size_t k = std::min(piece, samples - off);
        for (size_t i = 0; i < k; ++i) scratch_u16_[i] = s[off + i] ^ 0x8000;
        std::get<2>(in_cb_)(std::span<const uint16_t>(scratch_u16_.data(), k));
      }
      break;
    }
  }
}

void PulseStream::deliver_hole(size_t bytes) {
  const size_t samples = bytes / frame_bytes() * req_.channels;
  const size_t piece = kScratchSamples / req_.channels * req_.channels;
  for (size_t off = 0; off < samples; off += piece) {
    size_t k = std::min(piece, samples - off);
    switch (in_cb_.index()) {
      case 0:
        std::get<0>(in_cb_)(std::span<const float>(reinterpret_cast<float*>(zeros_.data()), k));
        break;
      case 1:
        std::get<1>(in_cb_)(std::span<const int16_t>(reinterpret_cast<int16_t*>(zeros_.data()), k));
        break;
      case 2:
        std::fill_n(scratch_u16_.begin(), k, uint16_t{0x8000});
        std::get<2>(in_cb_)(std::span<const uint16_t>(scratch_u16_.data(), k));
        break;
    }
  }
}

Status PulseStream::connect(const DeviceInfo& info) {
  pa_sample_spec& spec = spec_;
  spec.format = format_ == SampleFormat::F32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  spec.rate = req_.sample_rate;
  spec.channels = static_cast<uint8_t>(req_.channels);
  if (!pa_channel_map_init_auto(&map_, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    pa_channel_map_init_extend(&map_, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  if (req_.buffer_ms == 0) req_.buffer_ms = kDefaultBufferMs;
  const pa_usec_t buffer_us = pa_usec_t{req_.buffer_ms} * 1000;

  pa_buffer_attr& attr = attr_;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  // A dead device must end the stream rather than move it: a sound must never jump to another
  // endpoint behind the user's back.
  flags_ = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                          PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                          PA_STREAM_AUTO_TIMING_UPDATE);
  if (dir_ == Dir::Output) {
    // A short server buffer: the server's default holds seconds of sound before a click is heard.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(buffer_us, &spec));
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(buffer_us / 4, &spec));
    if (req_.prebuf_ms > 0) {
      const pa_usec_t prebuf_us = std::min(pa_usec_t{req_.prebuf_ms} * 1000, buffer_us);
      attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(prebuf_us, &spec));
    }
  } else {
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(buffer_us / 2, &spec));
  }
  device_name_ = info.pa_name;

  LoopLock lock(conn_->loop());
  pa_context_set_state_callback(conn_->context(), on_context_state, this);
  // The device's removal comes as an event: a paused stream has no stream at the server to be
  // ended with its device, and some servers (PipeWire 1.4) end no stream with its device at all,
  // leaving it connected to nothing. Asked for before the stream exists, so that no moment of
  // opening, pausing or resuming falls outside it. A monitor goes with its sink. Its answer is not
  // waited for: the server takes a connection's requests in order, so the watch is in place before
  // the stream is made, and removals seen before the stream's device is known are kept.
  pa_context_set_subscribe_callback(conn_->context(), on_server_event, this);
  const auto mask = dir_ == Dir::Output
                        ? PA_SUBSCRIPTION_MASK_SINK
                        : static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SINK);
  pa_operation* sub = pa_context_subscribe(conn_->context(), mask, nullptr, nullptr);
  if (!sub) return Err{pulse::error_text(conn_->error())};
  pa_operation_unref(sub);
  if (dir_ == Dir::Output) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->loop());
    step_event_ = api->defer_new(api, on_step, this);
    api->defer_enable(step_event_, 0);
  }
  stream_ = open_server_stream();
  if (!stream_) return Err{pulse::error_text(conn_->error())};

  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) {
      if (!take_device()) return Err{text::kDeviceGone};
      break;
    }
    if (!PA_STREAM_IS_GOOD(st) || !conn_->context_alive()) {
      int e = conn_->error();
      if (e == PA_ERR_NOTSUPPORTED) return Err{text::kConfigNotSupported};
      if (e == PA_ERR_INVALID) return Err{text::kInvalidArgument};
      return Err{pulse::error_text(e)};
    }
    pulse::wait(conn_->loop());
  }
  built_ = true;
  return ok();
}

// What the sound server keeps for a stream (the volume and mute the user set) it keeps under a key
// it makes of the stream's properties: PulseAudio's stream-restore under module-stream-restore.id,
// WirePlumber under the first of media.role, application.id, application.name, media.name and
// node.name (pipewire-pulse passes the stream's properties on to it). Without keys of their own,
// every stream of the program shares one, and what was kept for one kind (a mono capture) lands
// on another (a stereo output), where a session manager may apply it channel by channel. The
// layout is part of the key for the same reason.
namespace {
pa_proplist* stream_properties(const StreamRequest& req, bool output) {
  pa_proplist* p = pa_proplist_new();
  const std::string id = "brimtala." + req.kind + "." + std::to_string(req.channels) + "ch";
  pa_proplist_sets(p, PA_PROP_MEDIA_NAME, ("Brimtala " + req.kind).c_str());
  pa_proplist_sets(p, PA_PROP_APPLICATION_ID, id.c_str());
  pa_proplist_sets(
      p, "module-stream-restore.id",
      ((output ? "sink-input-by-application-id:" : "source-output-by-application-id:") + id)
          .c_str());
  return p;
}
}  // namespace

pa_stream* PulseStream::open_server_stream() {
  const bool out = dir_ == Dir::Output;
  pa_proplist* props = stream_properties(req_, out);
  pa_stream* s = pa_stream_new_with_proplist(conn_->context(), nullptr, &spec_, &map_, props);
  pa_proplist_free(props);
  if (!s) return nullptr;
  pa_stream_set_state_callback(s, on_stream_state, this);
  int rc;
  if (out) {
    pa_stream_set_write_callback(s, on_write, this);
    pa_stream_set_underflow_callback(s, on_underflow, this);
    rc = pa_stream_connect_playback(s, device_name_.c_str(), &attr_, flags_, nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(s, on_read, this);
    rc = pa_stream_connect_record(s, device_name_.c_str(), &attr_, flags_);
  }
  if (rc < 0) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    return nullptr;
  }
  return s;
}

void PulseStream::release_server_stream() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// Some servers (PipeWire 1.4) make a stream asked for on a device they do not have, or one that
// went as it was made, and leave it on no device rather than fail it: the device the server names
// for the stream must be the one asked for.
bool PulseStream::take_device() {
  const uint32_t index = pa_stream_get_device_index(stream_);
  const char* name = pa_stream_get_device_name(stream_);
  if (index == PA_INVALID_INDEX || !name || device_name_ != name) return false;
  const bool sink = dir_ == Dir::Output;
  if (removal_seen(sink ? PA_SUBSCRIPTION_EVENT_SINK : PA_SUBSCRIPTION_EVENT_SOURCE, index)) {
    return false;
  }
  device_index_ = index;
  if (sink) {
    removed_.clear();
    return true;
  }
  // Which sink a monitor belongs to is known only after the stream runs; the sinks' removals are
  // kept meanwhile.
  std::erase_if(removed_, [](const auto& r) { return r.first == PA_SUBSCRIPTION_EVENT_SOURCE; });
  if (pa_operation* op = pa_context_get_source_info_by_index(conn_->context(), index,
                                                             on_device_source_info, this)) {
    pa_operation_unref(op);
  }
  return true;
}

bool PulseStream::removal_seen(uint32_t facility, uint32_t index) const {
  return std::find(removed_.begin(), removed_.end(), std::pair{facility, index}) != removed_.end();
}

void PulseStream::on_device_source_info(pa_context*, const pa_source_info* i, int eol, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  if (me->monitored_sink_known_) return;
  if (i) {
    me->monitored_sink_ = i->monitor_of_sink;
  } else if (eol == 0) {
    return;
  }
  // The end of the answer with no source in it: the source went before it was asked about.
  const bool gone = !i;
  me->monitored_sink_known_ = true;
  const bool sink_gone = me->monitored_sink_ != PA_INVALID_INDEX &&
                         me->removal_seen(PA_SUBSCRIPTION_EVENT_SINK, me->monitored_sink_);
  me->removed_.clear();
  if (gone || sink_gone) me->fail(PA_ERR_NOENTITY);
}

void PulseStream::on_start(pa_mainloop_api*, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  // A write request can come before this, and may already have made the thread real-time.
  if (!me->realtime_ && me->req_.runs_while_idle) raise_priority();
  me->go_realtime_if_due();
  if (me->dead_ || !me->stream_) {
    me->start_done_ = true;
    pa_threaded_mainloop_signal(me->conn_->loop(), 0);
    return;
  }
  // Fill the whole buffer before the stream runs, so the first period is not an underrun.
  if (me->dir_ == Dir::Output) {
    // Known long before a sound needs it; nothing waits for the answer.
    if (me->rewrite_.silent_tail) {
      if (pa_operation* op =
              pa_context_get_server_info(me->conn_->context(), on_server_info, me)) {
        pa_operation_unref(op);
      }
    }
    size_t writable = pa_stream_writable_size(me->stream_);
    if (writable != static_cast<size_t>(-1)) me->fill(writable);
  }
  pa_operation* op = pa_stream_cork(me->stream_, 0, on_cork, me);
  if (op) {
    pa_operation_unref(op);
    me->corked_ = false;
  } else {
    me->start_done_ = true;
    pa_threaded_mainloop_signal(me->conn_->loop(), 0);
  }
}

void PulseStream::on_cork(pa_stream*, int success, void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  me->start_ok_ = success != 0;
  me->start_done_ = true;
  pa_threaded_mainloop_signal(me->conn_->loop(), 0);
}

Status PulseStream::play() {
  if (!conn_) return Err{text::kStartDeviceGone};
  LoopLock lock(conn_->loop());
  auto dead_status = [&]() -> Status {
    if (dead_device_gone_) return Err{text::kStartDeviceGone};
    return Err{dead_text_};
  };
  if (dead_) return dead_status();
  if (playing_) return ok();
  playing_ = true;
  start_done_ = false;
  start_ok_ = false;
  // The first buffer is written on the device thread like every later one.
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(conn_->loop()), on_start, this);
  while (!start_done_ && !dead_) pulse::wait(conn_->loop());
  if (dead_) return dead_status();
  if (!start_ok_) {
    int e = conn_->error();
    if (pulse::is_device_gone(e)) return Err{text::kStartDeviceGone};
    return Err{std::string(text::kBackendPrefix) + pa_strerror(e)};
  }
  return ok();
}

void PulseStream::close() {
  if (!conn_) return;
  if (pa_threaded_mainloop_in_thread(conn_->loop())) {
    fatal("an audio stream was closed from its own callback");
  }
  {
    LoopLock lock(conn_->loop());
    pa_context_set_state_callback(conn_->context(), nullptr, nullptr);
    pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    release_server_stream();
    if (step_event_) {
      pa_threaded_mainloop_get_api(conn_->loop())->defer_free(step_event_);
      step_event_ = nullptr;
    }
    dead_ = true;
  }
  conn_.reset();  // ends the device thread and waits for it
  // The callbacks' captured state goes with the stream, on the closing thread.
  out_cb_ = {};
  in_cb_ = {};
  err_cb_ = {};
}

void PulseStream::set_paused(bool paused) {
  if (!conn_ || dir_ != Dir::Output) return;
  auto apply = [&] {
    if (!playing_ || !start_done_ || dead_ || want_paused_ == paused) return;
    want_paused_ = paused;
    kick();
  };
  if (pa_threaded_mainloop_in_thread(conn_->loop())) {
    apply();  // from a data callback: the lock is held already
  } else {
    LoopLock lock(conn_->loop());
    apply();
  }
}

void PulseStream::kick() {
  pa_threaded_mainloop_get_api(conn_->loop())->defer_enable(step_event_, 1);
}

void PulseStream::on_step(pa_mainloop_api* api, pa_defer_event* e, void* self) {
  pulse::InCallback in;
  api->defer_enable(e, 0);
  static_cast<PulseStream*>(self)->step();
}

// Moves the stream's place at the server one step towards what was asked for last, judged from
// the state as it is now, so that pauses and resumes in any order end as the last one asked:
// never held corked while resumed. A held stream costs the server as much as a running one (its
// latency still sets the device's wake-ups), so a paused stream gives its place up altogether.
// On the loop only, outside every callback of the server stream it may let go of.
void PulseStream::step() {
  if (dead_ || !playing_ || !start_done_) return;
  if (want_paused_) {
    // A stream being made cannot be let go of before it is ready: the server would keep it.
    if (place_ != Place::Held) return;
    release_server_stream();
    place_ = Place::Released;
    run_hook(pulse::StreamPoint::Released);
    return;
  }
  switch (place_) {
    case Place::Released:
      stream_ = open_server_stream();
      if (!stream_) return fail(conn_->error());
      place_ = Place::Opening;  // READY steps again
      corked_ = true;
      run_hook(pulse::StreamPoint::Opening);
      return;
    case Place::Opening:
      return;
    case Place::Held: {
      // The server does not ask again for what it asked for while the stream was not filling;
      // a stream made again is filled whole before it runs, so that its first period is not an
      // underrun.
      size_t writable = pa_stream_writable_size(stream_);
      if (writable != static_cast<size_t>(-1)) fill(writable);
      if (!corked_) return;
      run_hook(pulse::StreamPoint::Filled);
      if (want_paused_) return step();  // the fill found nothing left to play
      if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
      corked_ = false;
      run_hook(pulse::StreamPoint::Started);
      return;
    }
  }
}

void PulseStream::on_server_event(pa_context*, pa_subscription_event_type_t t, uint32_t index,
                                  void* self) {
  pulse::InCallback in;
  auto* me = static_cast<PulseStream*>(self);
  const uint32_t facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const uint32_t type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  const bool device = facility == (me->dir_ == Dir::Output ? PA_SUBSCRIPTION_EVENT_SINK
                                                           : PA_SUBSCRIPTION_EVENT_SOURCE);
  const bool waiting = device ? me->device_index_ == PA_INVALID_INDEX
                              : me->dir_ == Dir::Input && !me->monitored_sink_known_;
  if (type == PA_SUBSCRIPTION_EVENT_NEW && waiting) {
    std::erase(me->removed_, std::pair{facility, index});
    return;
  }
  if (type != PA_SUBSCRIPTION_EVENT_REMOVE) return;
  if (waiting) {
    me->removed_.emplace_back(facility, index);
    return;
  }
  // Held or not, the stream dies with its device, as a running stream would.
  if (index == (device ? me->device_index_ : me->monitored_sink_)) me->fail(PA_ERR_NOENTITY);
}

Result<uint32_t> PulseStream::latency_us() const {
  if (!conn_) return Err{text::kStartDeviceGone};
  LoopLock lock(conn_->loop());
  // The device thread lets the server stream go and makes it again as the stream pauses and
  // resumes.
  if (!stream_) return Err{text::kStartDeviceGone};
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &usec, &negative) < 0) {
    return Err{pulse::error_text(conn_->error())};
  }
  return negative ? 0u : static_cast<uint32_t>(usec);
}

namespace {

Result<Stream> build(const Device& device, const StreamRequest& req, PulseStream::Dir dir,
                     OutputCallback out, InputCallback in, ErrorCallback error) {
  const DeviceInfo* info = device.info();
  if (!info) return Err{text::kDeviceGone};
  const bool output = dir == PulseStream::Dir::Output;
  if (output != (info->kind == DeviceInfo::Kind::Sink)) return Err{text::kInvalidArgument};
  const bool has_data = output ? std::visit([](auto& f) { return bool(f); }, out)
                               : std::visit([](auto& f) { return bool(f); }, in);
  if (!has_data) return Err{text::kInvalidArgument};
  if (req.channels == 0 || req.channels > PA_CHANNELS_MAX || req.sample_rate == 0 ||
      req.sample_rate > PA_RATE_MAX) {
    return Err{text::kConfigNotSupported};
  }
  SampleFormat format = output ? format_of(out) : format_of(in);
  auto conn = Connection::open("audio-device");
  if (!conn) return Err{conn.error()};
  auto impl = std::make_unique<PulseStream>(std::move(conn.value()), req, dir, format,
                                            std::move(out), std::move(in), std::move(error));
  Status st = impl->connect(*info);
  if (!st) return Err{st.error()};
  return Stream(std::move(impl));
}

}  // namespace

Result<Stream> build_stream(const Device& device, const StreamRequest& req, bool output,
                            OutputCallback out, InputCallback in, ErrorCallback error) {
  return build(device, req, output ? PulseStream::Dir::Output : PulseStream::Dir::Input,
               std::move(out), std::move(in), std::move(error));
}

}  // namespace brimtala::audio
