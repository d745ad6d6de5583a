#include "platform/audio/mf/content.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/audio/decoder.h"

namespace brimtala::audio::mf {

namespace {

using Span = std::span<const uint8_t>;

// MPEG audio and ADTS frames are looked for in this much after any ID3v2 tags, as FFmpeg's probe
// looks at its first buffer: a file with more junk ahead of its audio is not taken for one.
constexpr size_t kScanWindow = 64 * 1024;
// The longest MPEG audio frame (layer 2 at 384 kbit/s and 8 kHz is shorter) and ADTS frame.
constexpr size_t kMaxFrame = 8192;
// Frames in a row that make a stream, unless the data ends first.
constexpr int kFramesToConfirm = 3;
constexpr uint64_t kMaxMoov = 64u << 20;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

constexpr uint32_t fourcc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
}

Err unrecognized() { return Err{text::kUnrecognizedFormat}; }

Result<std::vector<uint8_t>> read_at(Bytes& bytes, uint64_t offset, size_t n) {
  std::vector<uint8_t> buf(n);
  auto got = bytes.read_at(offset, buf);
  if (!got.ok()) return Err{got.error()};
  buf.resize(got.value());
  return buf;
}

// --- WAV

Result<Container> check_wav(Bytes& bytes) {
  // Chunks may come in any order before "fmt " (LIST, fact, bext...).
  uint64_t at = 12;
  for (int i = 0; i < 256; ++i) {
    auto head = read_at(bytes, at, 8);
    if (!head.ok()) return Err{head.error()};
    if (head.value().size() < 8) return unrecognized();
    const uint32_t id = be32(head.value().data());
    const uint32_t size = le32(head.value().data() + 4);
    if (id != fourcc("fmt ")) {
      at += 8 + static_cast<uint64_t>(size) + (size & 1);
      continue;
    }
    if (size < 16) return unrecognized();
    auto fmt = read_at(bytes, at + 8, std::min<uint32_t>(size, 40));
    if (!fmt.ok()) return Err{fmt.error()};
    const auto& f = fmt.value();
    if (f.size() < 16) return unrecognized();
    uint16_t tag = le16(f.data());
    const uint16_t channels = le16(f.data() + 2);
    const uint32_t rate = le32(f.data() + 4);
    const uint16_t bits = le16(f.data() + 14);
    if (channels == 0 || rate == 0) return unrecognized();
    if (tag == 0xFFFE) {
      // WAVE_FORMAT_EXTENSIBLE: the coding is the sub-format GUID's first two bytes, on the
      // KSDATAFORMAT base GUID.
      static constexpr uint8_t kBase[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      if (f.size() < 40 || !std::equal(std::begin(kBase), std::end(kBase), f.data() + 26))
        return unrecognized();
      tag = le16(f.data() + 24);
      if (tag != 1 && tag != 3) return unrecognized();
    }
    bool taken = false;
    switch (tag) {
      case 1:  // PCM
        taken = bits == 8 || bits == 16 || bits == 24 || bits == 32;
        break;
      case 3:  // IEEE float
        taken = bits == 32;
        break;
      case 6:  // A-law
      case 7:  // mu-law
        taken = bits == 8;
        break;
      case 2:  // Microsoft ADPCM
        taken = bits == 4;
        break;
      default:
        break;
    }
    if (!taken) return unrecognized();
    return Container::Wav;
  }
  return unrecognized();
}

// --- MPEG audio and ADTS

struct Frame {
  enum Kind { Mpeg, Adts } kind;
  int layer = 0;       // MPEG: 1, 2 or 3
  uint32_t match = 0;  // header bits every frame of the stream shares
  size_t length = 0;
};

// The frame whose header starts at p (4 bytes for MPEG, 7 for ADTS), if it is one.
std::optional<Frame> parse_frame(const uint8_t* p, size_t avail) {
  if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const uint32_t h = be32(p);
  const int layer_bits = (h >> 17) & 3;
  if ((h & 0xFFF60000) == 0xFFF00000) {
    // ADTS: 12-bit sync, layer 00.
    if (avail < 7) return std::nullopt;
    const int rate_index = (p[2] >> 2) & 0xF;
    if (rate_index > 12) return std::nullopt;
    const size_t length = (static_cast<size_t>(p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    const size_t header = (p[1] & 1) ? 7 : 9;
    if (length <= header) return std::nullopt;
    return Frame{Frame::Adts, 0, h & 0xFFFEFC00u, length};
  }
  const int version_bits = (h >> 19) & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
  const int bitrate_index = (h >> 12) & 0xF;
  const int rate_index = (h >> 10) & 3;
  if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3)
    return std::nullopt;
  const int layer = 4 - layer_bits;
  const bool mpeg1 = version_bits == 3;
  static constexpr int kBitrates[2][3][15] = {
      // MPEG 1: layers 1, 2, 3
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      // MPEG 2 and 2.5
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
  };
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const int rate = kRates[rate_index] >> (version_bits == 3 ? 0 : version_bits == 2 ? 1 : 2);
  const int bitrate = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrate_index] * 1000;
  const int padding = (h >> 9) & 1;
  size_t length;
  if (layer == 1) {
    length = static_cast<size_t>((12 * bitrate / rate + padding) * 4);
  } else {
    const int per_frame = (layer == 3 && !mpeg1) ? 72 : 144;
    length = static_cast<size_t>(per_frame * bitrate / rate + padding);
  }
  if (length < 4) return std::nullopt;
  // Version, layer and rate stay; bit rate, padding and the mode may change frame by frame.
  return Frame{Frame::Mpeg, layer, h & 0xFFFE0C00u, length};
}

// A stream starts at `pos` when kFramesToConfirm frames of one kind follow each other there, or
// when the data ends after at least two of them (a short or cut-off file).
std::optional<Frame> stream_at(Span w, size_t pos, bool window_ends_data) {
  auto first = parse_frame(w.data() + pos, w.size() - pos);
  if (!first) return std::nullopt;
  size_t at = pos;
  Frame frame = *first;
  for (int headers = 1; headers < kFramesToConfirm; ++headers) {
    at += frame.length;
    if (at > w.size() || w.size() - at < 7)
      return window_ends_data && headers >= 2 ? first : std::nullopt;
    auto next = parse_frame(w.data() + at, w.size() - at);
    if (!next || next->kind != first->kind || next->match != first->match) return std::nullopt;
    frame = *next;
  }
  return first;
}

Result<Container> check_frames(Span w, bool window_ends_data) {
  const size_t end = std::min(w.size(), kScanWindow);
  for (size_t pos = 0; pos < end; ++pos) {
    if (w[pos] != 0xFF) continue;
    auto s = stream_at(w, pos, window_ends_data);
    if (!s) continue;
    if (s->kind == Frame::Adts) return Container::Adts;
    // Layers 1 and 2 are refused as on every platform: the product has never played them.
    return s->layer == 3 ? Result<Container>(Container::Mp3) : Result<Container>(unrecognized());
  }
  return unrecognized();
}

// --- MP4

struct Box {
  uint32_t type;
  Span body;
};

// The boxes one after another in `s`; a malformed one ends the list.
std::vector<Box> boxes(Span s) {
  std::vector<Box> out;
  size_t at = 0;
  while (s.size() - at >= 8) {
    uint64_t size = be32(s.data() + at);
    const uint32_t type = be32(s.data() + at + 4);
    size_t header = 8;
    if (size == 1) {
      if (s.size() - at < 16) break;
      size = be64(s.data() + at + 8);
      header = 16;
    } else if (size == 0) {
      size = s.size() - at;
    }
    if (size < header || size > s.size() - at) break;
    out.push_back({type, s.subspan(at + header, static_cast<size_t>(size) - header)});
    at += static_cast<size_t>(size);
  }
  return out;
}

std::optional<Span> child(Span s, uint32_t type) {
  for (const auto& b : boxes(s)) {
    if (b.type == type) return b.body;
  }
  return std::nullopt;
}

// An MPEG-4 descriptor's length: up to four bytes of seven bits each.
bool descriptor(Span s, size_t& at, uint8_t& tag, size_t& length) {
  if (at >= s.size()) return false;
  tag = s[at++];
  length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= s.size()) return false;
    const uint8_t b = s[at++];
    length = length << 7 | (b & 0x7F);
    if (!(b & 0x80)) return length <= s.size() - at;
  }
  return false;
}

// The object type of the decoder an esds box names (0x40: AAC), or 0.
uint8_t esds_object_type(Span esds) {
  size_t at = 4;  // version and flags
  uint8_t tag;
  size_t length;
  if (!descriptor(esds, at, tag, length) || tag != 0x03 || length < 3) return 0;
  const uint8_t flags = esds[at + 2];
  at += 3;
  if (flags & 0x80) at += 2;                                    // depends on another stream
  if (flags & 0x40) at += at < esds.size() ? esds[at] + 1 : 1;  // URL
  if (flags & 0x20) at += 2;                                    // OCR stream
  if (!descriptor(esds, at, tag, length) || tag != 0x04 || length < 1) return 0;
  return esds[at];
}

// Whether a sample entry of a sound track is AAC or ALAC.
bool decodable_entry(const Box& entry) {
  if (entry.type == fourcc("alac")) return true;
  if (entry.type != fourcc("mp4a") || entry.body.size() < 28) return false;
  // The sample entry's fields, longer in QuickTime's versions 1 and 2, then its boxes.
  const uint16_t version = static_cast<uint16_t>(entry.body[8] << 8 | entry.body[9]);
  const size_t fields = version == 1 ? 44 : version == 2 ? 64 : 28;
  if (entry.body.size() < fields) return false;
  const Span rest = entry.body.subspan(fields);
  auto esds = child(rest, fourcc("esds"));
  if (!esds) {
    if (auto wave = child(rest, fourcc("wave"))) esds = child(*wave, fourcc("esds"));
  }
  if (!esds) return false;
  const uint8_t type = esds_object_type(*esds);
  // MPEG-4 AAC, and MPEG-2 AAC's main, LC and SSR profiles.
  return type == 0x40 || type == 0x66 || type == 0x67 || type == 0x68;
}

Result<Container> check_mp4(Bytes& bytes) {
  auto total = bytes.size();
  if (!total.ok()) return Err{total.error()};
  // The top-level boxes up to "moov", which may come after the media data.
  uint64_t at = 0;
  for (int i = 0; i < 1024 && at < total.value(); ++i) {
    auto head = read_at(bytes, at, 16);
    if (!head.ok()) return Err{head.error()};
    const auto& h = head.value();
    if (h.size() < 8) break;
    uint64_t size = be32(h.data());
    uint64_t header = 8;
    if (size == 1) {
      if (h.size() < 16) break;
      size = be64(h.data() + 8);
      header = 16;
    } else if (size == 0) {
      size = total.value() - at;
    }
    if (size < header) break;
    if (be32(h.data() + 4) != fourcc("moov")) {
      at += size;
      continue;
    }
    if (size - header > kMaxMoov) return unrecognized();
    auto moov = read_at(bytes, at + header, static_cast<size_t>(size - header));
    if (!moov.ok()) return Err{moov.error()};
    bool any_sound = false;
    for (const auto& trak : boxes(moov.value())) {
      if (trak.type != fourcc("trak")) continue;
      auto mdia = child(trak.body, fourcc("mdia"));
      if (!mdia) continue;
      auto hdlr = child(*mdia, fourcc("hdlr"));
      if (!hdlr || hdlr->size() < 12 || be32(hdlr->data() + 8) != fourcc("soun")) continue;
      any_sound = true;
      auto minf = child(*mdia, fourcc("minf"));
      auto stbl = minf ? child(*minf, fourcc("stbl")) : std::nullopt;
      auto stsd = stbl ? child(*stbl, fourcc("stsd")) : std::nullopt;
      if (!stsd || stsd->size() < 8) continue;
      for (const auto& entry : boxes(stsd->subspan(8))) {
        if (decodable_entry(entry)) return Container::Mp4;
      }
    }
    return any_sound ? Result<Container>(unrecognized()) : Result<Container>(Err{text::kNoStreams});
  }
  return unrecognized();
}

// The offset after any ID3v2 tags at `at`.
Result<uint64_t> skip_id3(Bytes& bytes, uint64_t at) {
  for (int i = 0; i < 16; ++i) {
    auto h = read_at(bytes, at, 10);
    if (!h.ok()) return Err{h.error()};
    const auto& t = h.value();
    if (t.size() < 10 || t[0] != 'I' || t[1] != 'D' || t[2] != '3' || t[3] == 0xFF ||
        ((t[6] | t[7] | t[8] | t[9]) & 0x80))
      return at;
    const uint64_t size = static_cast<uint64_t>(t[6]) << 21 | t[7] << 14 | t[8] << 7 | t[9];
    at += 10 + size + ((t[5] & 0x10) ? 10 : 0);  // a footer repeats the header
  }
  return at;
}

}  // namespace

Result<Container> check_content(Bytes& bytes) {
  auto head = read_at(bytes, 0, 12);
  if (!head.ok()) return Err{head.error()};
  const auto& h = head.value();
  if (h.size() >= 12 && be32(h.data()) == fourcc("RIFF") && be32(h.data() + 8) == fourcc("WAVE"))
    return check_wav(bytes);
  if (h.size() >= 8 && be32(h.data() + 4) == fourcc("ftyp")) return check_mp4(bytes);

  auto start = skip_id3(bytes, 0);
  if (!start.ok()) return Err{start.error()};
  const size_t want = kScanWindow + kFramesToConfirm * kMaxFrame;
  auto window = read_at(bytes, start.value(), want);
  if (!window.ok()) return Err{window.error()};
  const auto& w = window.value();
  if (w.size() >= 4 && be32(w.data()) == fourcc("fLaC")) return Container::Flac;
  return check_frames(w, w.size() < want);
}

const wchar_t* mime_type(Container c) {
  switch (c) {
    case Container::Wav:
      return L"audio/wav";
    case Container::Flac:
      return L"audio/flac";
    case Container::Mp3:
      return L"audio/mpeg";
    case Container::Adts:
      return L"audio/aac";
    case Container::Mp4:
      return L"audio/mp4";
  }
  return L"";
}

}  // namespace brimtala::audio::mf
