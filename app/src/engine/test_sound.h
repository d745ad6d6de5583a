// The test sound's former path, still used by the mixer; new code uses sound/sound.h.
#pragma once

#include "sound/test_sound.h"

namespace brimtala {
using sound::embedded_test_sound;
}  // namespace brimtala
