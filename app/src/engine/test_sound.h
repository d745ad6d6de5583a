// The embedded test sound: one short MP3 file compiled into the program (library
// brimtala_test_sound, made by brimtala_embed from test_sound.mp3), decoded from memory by the
// engine (PlayTest) and by the mixer (PlayTestMixed).
#pragma once

#include <cstdint>
#include <span>

namespace brimtala {

std::span<const uint8_t> embedded_test_sound();

}  // namespace brimtala
