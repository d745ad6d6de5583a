/*
 * Fills 16 bytes from the system's preferred generator and formats them; a failure ends the
 * process, naming its status code.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "platform/fatal.h"
#include "platform/os/uuid.h"

namespace brimtala::os {

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, b.data(), ULONG(b.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Failing NTSTATUS values have the high bit set, so they are negative.
  if (status < 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    fatal(std::string("could not retrieve random bytes for uuid: NTSTATUS ") + code);
  }
  return uuid_v4_text(b);
}

}  // namespace brimtala::os
