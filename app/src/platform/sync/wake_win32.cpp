// clang-format off
#include <windows.h>
// clang-format on

#include <type_traits>

#include "platform/sync/wake.h"

namespace brimtala::sync {

// WaitOnAddress compares the word's bytes: the atomic must be the bare value.
static_assert(sizeof(WakeWord) == sizeof(uint32_t) && WakeWord::is_always_lock_free);
static_assert(std::is_standard_layout_v<WakeWord>);

void wait_while_equal(const WakeWord& word, uint32_t old) {
  // WaitOnAddress may return without a change (spuriously, or after a wake meant for an earlier
  // value): only a changed word ends the wait.
  while (word.load(std::memory_order_acquire) == old) {
    WaitOnAddress(const_cast<WakeWord*>(&word), &old, sizeof old, INFINITE);
  }
}

void wake_one(WakeWord& word) { WakeByAddressSingle(&word); }

void wake_all(WakeWord& word) { WakeByAddressAll(&word); }

}  // namespace brimtala::sync
