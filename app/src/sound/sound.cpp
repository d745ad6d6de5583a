#include "sound/sound.h"

#include <utility>

#include "platform/os/file.h"
#include "sound/test_sound.h"

namespace brimtala::sound {

Result<std::unique_ptr<audio::Decoder>> open_file(const std::string& path) {
  auto file = os::File::open_read(path);
  if (!file) return Err{text::kOpenFile + file.error()};
  // Only the head of the file is read here; the rest is decoded by the caller.
  auto decoder = audio::Decoder::from_file(std::move(file).value());
  if (!decoder) return Err{text::kDecodeAudio + decoder.error()};
  return decoder;
}

Result<std::unique_ptr<audio::Decoder>> open_test_sound() {
  auto decoder = audio::Decoder::from_memory(embedded_test_sound());
  if (!decoder) return Err{text::kDecodeTestSound + decoder.error()};
  return decoder;
}

}  // namespace brimtala::sound
