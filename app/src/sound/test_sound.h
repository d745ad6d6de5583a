// The embedded test sound: one short MP3 file compiled into the program (made by brimtala_embed
// from test_sound.mp3 beside this file), played by the engine (PlayTest) and by the mixer
// (PlayTestMixed) through open_test_sound() (sound.h).
#pragma once

#include <cstdint>
#include <span>

namespace brimtala::sound {

std::span<const uint8_t> embedded_test_sound();

}  // namespace brimtala::sound
