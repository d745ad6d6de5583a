/*
 * Fills 16 bytes from getrandom and formats them; any failure other than an interrupted call ends
 * the process.
 */
#include "platform/os/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/fatal.h"

namespace brimtala::os {

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("could not retrieve random bytes for uuid: ") + std::strerror(errno));
    }
    // getrandom may return fewer bytes than asked, so the loop asks for the rest.
    got += static_cast<size_t>(n);
  }
  return uuid_v4_text(b);
}

}  // namespace brimtala::os
