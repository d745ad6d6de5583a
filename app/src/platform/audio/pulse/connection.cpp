#include <string>

#include "platform/audio/pulse/internal.h"

#if defined(__SANITIZE_THREAD__)
// libpulse is not built for the thread sanitizer and hands memory between its threads through
// its own lock-free lists, which the sanitizer cannot see: the memory calls libpulse makes itself
// are not checked. Our own code, callbacks run by libpulse included, still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpulse.so\n"
         "called_from_lib:libpulsecommon\n";
}
#endif

namespace brimtala::audio::pulse {

namespace {

void signal_loop(pa_context*, void* loop) {
  InCallback in;
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

Err backend(const std::string& what) { return Err{std::string(text::kBackendPrefix) + what}; }

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const char* thread_name) {
  std::unique_ptr<Connection> c(new Connection);
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return backend("cannot create the PulseAudio main loop");
  c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Brimtala");
  if (!c->ctx_) return backend("cannot create the PulseAudio context");
  pa_context_set_state_callback(c->ctx_, signal_loop, c->loop_);
  // Never start a server of our own: no server is a reportable error here.
  if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return backend(c->error_text());
  }
  pa_threaded_mainloop_set_name(c->loop_, thread_name);
  if (pa_threaded_mainloop_start(c->loop_) < 0)
    return backend("cannot start the PulseAudio thread");

  LoopLock lock(c->loop_);
  for (;;) {
    pa_context_state_t st = pa_context_get_state(c->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return backend(c->error_text());
    wait(c->loop_);
  }
  return c;
}

Connection::~Connection() {
  if (!loop_) return;
  if (ctx_) {
    LoopLock lock(loop_);
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  pa_threaded_mainloop_stop(loop_);  // joins the loop thread (a no-op when it never started)
  mark_acquire();                    // everything that thread did comes before what follows
  pa_threaded_mainloop_free(loop_);
}

bool Connection::context_alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

bool Connection::wait_operation(pa_operation* op) {
  if (!op) return false;
  bool done = true;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!context_alive()) {
      pa_operation_cancel(op);
      done = false;
      break;
    }
    wait(loop_);
  }
  pa_operation_unref(op);
  return done && context_alive();
}

void Connection::quiesce() {
  LoopLock lock(loop_);
  pa_context_set_state_callback(ctx_, nullptr, nullptr);
}

std::optional<SampleFormat> from_pa_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    // A-law and µ-law expand to 16-bit linear.
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    // There is no 24-bit format here: 24-bit devices report their 32-bit container.
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I32;
    default:
      return std::nullopt;
  }
}

bool is_device_gone(int pa_error) {
  return pa_error == PA_ERR_NOENTITY || pa_error == PA_ERR_KILLED;
}

std::string error_text(int pa_error) {
  if (is_device_gone(pa_error)) return text::kDeviceGone;
  return std::string(text::kBackendPrefix) + pa_strerror(pa_error);
}

namespace {

struct SpecQuery {
  pa_threaded_mainloop* loop;
  std::optional<pa_sample_spec> spec;
  int error = PA_OK;
};

template <class Info>
void on_spec(pa_context* c, const Info* info, int eol, void* userdata) {
  InCallback in;
  auto* q = static_cast<SpecQuery*>(userdata);
  if (eol < 0) {
    q->error = pa_context_errno(c);
  } else if (info) {
    q->spec = info->sample_spec;
  }
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

}  // namespace

Result<pa_sample_spec> query_spec(const DeviceInfo& info) {
  auto conn = Connection::open("audio-query");
  if (!conn) return Err{conn.error()};
  Connection& c = *conn.value();
  SpecQuery q{c.loop(), std::nullopt, PA_OK};
  {
    LoopLock lock(c.loop());
    pa_operation* op = info.kind == DeviceInfo::Kind::Sink
                           ? pa_context_get_sink_info_by_name(c.context(), info.pa_name.c_str(),
                                                              on_spec<pa_sink_info>, &q)
                           : pa_context_get_source_info_by_name(c.context(), info.pa_name.c_str(),
                                                                on_spec<pa_source_info>, &q);
    if (!c.wait_operation(op)) return Err{error_text(c.error())};
  }
  if (q.spec) return *q.spec;
  return Err{error_text(q.error == PA_OK ? PA_ERR_NOENTITY : q.error)};
}

}  // namespace brimtala::audio::pulse
