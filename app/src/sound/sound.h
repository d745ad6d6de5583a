// Sounds as the engine and the mixer start them: a file, or the embedded test sound, opened and
// decoded up to its first audio, with the texts the page shows when that fails. Callable from
// any thread; the decoder then belongs to the caller.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/decoder.h"
#include "platform/result.h"

namespace brimtala::sound {

namespace text {
inline constexpr const char* kOpenFile = "Не удалось открыть файл: ";
inline constexpr const char* kDecodeAudio = "Не удалось декодировать аудио: ";
inline constexpr const char* kDecodeTestSound = "Не удалось декодировать тестовый звук: ";
}  // namespace text

// Errors: kOpenFile + the file's error, kDecodeAudio + the decoder's.
Result<std::unique_ptr<audio::Decoder>> open_file(const std::string& path);
// Errors: kDecodeTestSound + the decoder's.
Result<std::unique_ptr<audio::Decoder>> open_test_sound();

}  // namespace brimtala::sound
