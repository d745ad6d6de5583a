// Sleeping on a 32-bit word until another thread changes it and wakes it, as std::atomic's
// wait/notify do. MinGW's libstdc++ has no futex and builds those on a condition variable that it
// notifies without the waiter's lock, so a wake-up between the waiter's check and its sleep is
// lost; on Windows the system's own address wait is used instead.
//
// wake_one and wake_all take no lock and allocate nothing: a real-time device thread may call them.
#pragma once

#include <atomic>
#include <cstdint>

namespace brimtala::sync {

using WakeWord = std::atomic<uint32_t>;

// wait_while_equal returns once `word` no longer holds `old` (acquire).
#ifdef _WIN32
void wait_while_equal(const WakeWord& word, uint32_t old);
void wake_one(WakeWord& word);
void wake_all(WakeWord& word);
#else
inline void wait_while_equal(const WakeWord& word, uint32_t old) {
  word.wait(old, std::memory_order_acquire);
}
inline void wake_one(WakeWord& word) { word.notify_one(); }
inline void wake_all(WakeWord& word) { word.notify_all(); }
#endif

}  // namespace brimtala::sync
