// COM on Windows, one policy for the whole program:
// - A thread that makes COM objects and lives with them (a device thread, a dialog's call) holds a
//   ComScope for exactly as long as those objects: every object it made is released inside the
//   scope, on that thread, before the scope ends.
// - A thread that only calls into free-threaded objects now and then (the decoder's callers, the
//   endpoint watch) enters no apartment of its own: join_process_mta() keeps the process's
//   multithreaded apartment alive, and a thread without an apartment of its own is in it. No
//   CoInitializeEx per thread there: its CoUninitialize would run among the thread's exit
//   destructors, inside a lock of MinGW's thread library, and meet a thread ending at once that
//   holds the loader lock and waits for that lock: both hang.
// Com<T> holds one reference and releases it at the end of its scope.
#pragma once

#include <objbase.h>

namespace brimtala::os {

enum class Apartment {
  Multi,   // the multithreaded apartment: audio, devices
  Single,  // a single-threaded one: the shell's dialogs and URL handlers
};

// COM on the calling thread for the scope. A thread that already has an apartment keeps it, and
// the scope then leaves it as it was.
class ComScope {
 public:
  explicit ComScope(Apartment a)
      : hr_(::CoInitializeEx(nullptr, a == Apartment::Multi
                                          ? COINIT_MULTITHREADED
                                          : COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Once for the process, from any thread; the apartment is held until the process ends.
inline HRESULT join_process_mta() {
  static const HRESULT held = [] {
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    return ::CoIncrementMTAUsage(&cookie);
  }();
  return held;
}

template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes over the reference
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For the out-parameter of a call that hands over a new reference; the old one is released.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace brimtala::os
