// Random version-4 UUIDs from the operating system's random source. A failing random source
// is a broken invariant: the process ends.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brimtala::os {

// 36 characters, lower-case, hyphenated 8-4-4-4-12; character 15 is '4', character 20 one of 89ab.
std::string new_uuid_v4();

// The text form of 16 given bytes with the version and variant fields set (split out for tests).
std::string uuid_v4_text(std::array<uint8_t, 16> bytes);

}  // namespace brimtala::os
