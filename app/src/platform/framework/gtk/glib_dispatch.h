// Work for the thread that runs GLib's default main context: now, or later and cancellable. The
// GTK backend's main thread is made of it; a test that iterates the context itself may use one
// alone. GLib only, no GTK.
//
// Threads: post from any thread; post_after, cancel_post and the destructor on the loop's
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "platform/framework/core.h"

namespace brimtala::framework {

class GlibDispatch final : public Dispatch {
 public:
  GlibDispatch() = default;
  // What post_after queued and has not run yet is dropped.
  ~GlibDispatch() override;
  GlibDispatch(const GlibDispatch&) = delete;
  GlibDispatch& operator=(const GlibDispatch&) = delete;

  void post(std::function<void()> fn) override;
  uint64_t post_after(unsigned ms, std::function<void()> fn) override;
  void cancel_post(uint64_t id) override;

 private:
  struct Later;
  static int fire(void* later);
  std::map<uint64_t, unsigned> live_;  // id → GLib source id
  uint64_t next_ = 1;
};

}  // namespace brimtala::framework
