/*
 * Checks the v4 UUID text: fixed byte patterns give exact strings, and fresh random ids match the
 * form with no repeat in 200 draws.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/os/uuid.h"

using namespace brimtala;

// Byte 6 gets the version nibble 4 and byte 8 the variant bits 10. In the third case, 0xcd becomes
// 4d and 0x01 becomes 81.
TEST(Uuid, TextSetsVersionAndVariantOverAnyBytes) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    const char* text;
  } cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
        0xef},
       "01234567-89ab-4def-8123-456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::uuid_v4_text(c.bytes), c.text);
}

TEST(Uuid, RandomIdsHaveTheV4FormAndDiffer) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = os::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}
