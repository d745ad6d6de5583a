// PulseAudio glue shared by the device and stream files of this folder; nothing outside it includes
// it. A Connection is one threaded main loop with one context: its thread is the device thread of
// whatever stream is built on it. Every helper expects the caller to hold the loop lock unless it
// says otherwise.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/audio/device.h"
#include "platform/result.h"

namespace brimtala::audio {

struct DeviceInfo {
  enum class Kind { Sink, Source };
  Kind kind = Kind::Sink;
  std::string pa_name;      // the server's identifier; streams connect to it
  std::string description;  // the name this layer reports
  pa_sample_spec spec{};    // as listed; configs are read again from the server
};

namespace pulse {

// libpulse is not built for the thread sanitizer, which therefore cannot see the loop locks.
// These marks tell it what they order. One mark stands for every loop: a callback may not read
// anything shared (not even its own loop's address) before it is marked as holding the lock.
// They cost nothing in a normal build.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline char loop_mark;
inline void mark_acquire() { __tsan_acquire(&loop_mark); }
inline void mark_release() { __tsan_release(&loop_mark); }
#else
inline void mark_acquire() {}
inline void mark_release() {}
#endif

// Holds the loop lock for its scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
    mark_acquire();
  }
  ~LoopLock() {
    mark_release();
    pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Every callback libpulse runs on the loop thread runs with the loop lock held: one of these
// opens each of them.
class InCallback {
 public:
  InCallback() { mark_acquire(); }
  ~InCallback() { mark_release(); }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// pa_threaded_mainloop_wait with the lock marked as given up meanwhile; lock held.
inline void wait(pa_threaded_mainloop* loop) {
  mark_release();
  pa_threaded_mainloop_wait(loop);
  mark_acquire();
}

class Connection {
 public:
  // Starts the loop and waits until the context is ready (or has failed). Does not autospawn a
  // server. Errors: kBackendPrefix + the server's text.
  static Result<std::unique_ptr<Connection>> open(const char* thread_name);
  ~Connection();  // stops the loop and waits for its thread; lock must NOT be held
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  bool context_alive() const;  // lock held
  int error() const { return pa_context_errno(ctx_); }
  std::string error_text() const { return pa_strerror(error()); }

  // Waits for the operation to finish and releases it; false when the context died meanwhile.
  // The operation's callback must call pa_threaded_mainloop_signal(loop, 0).
  bool wait_operation(pa_operation* op);

  // Detaches the context's state callback so that tearing down reports nothing.
  void quiesce();

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// The layer's sample format for a server format; nullopt for an invalid one.
std::optional<SampleFormat> from_pa_format(pa_sample_format_t f);

// A server error as this layer's text: kDeviceGone for a missing or killed entity.
std::string error_text(int pa_error);
bool is_device_gone(int pa_error);

// Reads the current sample spec of the device from the server.
// Errors: kDeviceGone when the server no longer has it, kBackendPrefix + … otherwise.
Result<pa_sample_spec> query_spec(const DeviceInfo& info);

}  // namespace pulse
}  // namespace brimtala::audio
