#include "engine/test_sound.h"

// The mp3 is assembled into read-only data by the assembler itself, so the bytes are exactly the
// file's and a changed file only needs this object rebuilt (the build lists the mp3 as an object
// dependency). The path comes from the build as a string literal.
#ifndef BRIMTALA_TEST_SOUND_PATH
#error "BRIMTALA_TEST_SOUND_PATH must name test_sound.mp3"
#endif

extern "C" {
extern const uint8_t brimtala_test_sound_begin[] __attribute__((visibility("hidden")));
extern const uint8_t brimtala_test_sound_end[] __attribute__((visibility("hidden")));
}

asm(".pushsection .rodata.brimtala_test_sound,\"a\",@progbits\n"
    ".balign 16\n"
    ".hidden brimtala_test_sound_begin\n"
    ".hidden brimtala_test_sound_end\n"
    ".type brimtala_test_sound_begin, @object\n"
    "brimtala_test_sound_begin:\n"
    ".incbin \"" BRIMTALA_TEST_SOUND_PATH
    "\"\n"
    "brimtala_test_sound_end:\n"
    ".size brimtala_test_sound_begin, brimtala_test_sound_end - brimtala_test_sound_begin\n"
    ".popsection\n");

namespace brimtala {

std::span<const uint8_t> embedded_test_sound() {
  return {brimtala_test_sound_begin,
          static_cast<size_t>(brimtala_test_sound_end - brimtala_test_sound_begin)};
}

}  // namespace brimtala
