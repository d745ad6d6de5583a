// What the Windows build hands to Media Foundation, decided from the bytes alone by our own
// check, so that every Windows answers alike whatever decoders a machine (or Wine) has installed:
// the formats stock Windows decodes, and nothing else.
#pragma once

#include "platform/audio/mf/bytes.h"
#include "platform/result.h"

namespace brimtala::audio::mf {

enum class Container {
  Wav,   // PCM 8/16/24/32-bit, 32-bit float, A-law, mu-law, Microsoft ADPCM
  Flac,  // native FLAC, an ID3v2 tag before it allowed
  Mp3,   // MPEG audio layer 3, ID3v2 tags before it allowed
  Adts,  // AAC in ADTS
  Mp4,   // MP4/M4A with an AAC or ALAC track
};

// Errors: "Unrecognized format" (anything else: Ogg, MPEG layer 1 or 2, other WAV codings,
// text, noise), "No streams" (an MP4 without a sound track), or a read error's own text.
Result<Container> check_content(Bytes& bytes);

// The MIME type Media Foundation's byte stream handler for the container is registered under.
const wchar_t* mime_type(Container c);

}  // namespace brimtala::audio::mf
