#include "platform/audio/decoder.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "sound/test_sound.h"

using namespace brimtala;
using audio::Decoder;

namespace {

std::filesystem::path fixtures() {
  const char* dir = std::getenv("BRIMTALA_FIXTURES");
  if (!dir || !*dir) {
    ADD_FAILURE() << "BRIMTALA_FIXTURES is not set (the sound_fixtures CTest fixture sets it)";
    return {};
  }
  return dir;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Result<std::unique_ptr<Decoder>> open_fixture(const std::string& name) {
  auto file = os::File::open_read((fixtures() / name).string());
  if (!file.ok()) return Err{"cannot open fixture " + name + ": " + file.error()};
  return Decoder::from_file(std::move(file.value()));
}

std::vector<int16_t> drain(Decoder& d) {
  std::vector<int16_t> all;
  int16_t buf[4096];
  while (size_t n = d.read(buf)) all.insert(all.end(), buf, buf + n);
  return all;
}

struct Decoded {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;

  size_t frames() const { return channels ? samples.size() / channels : 0; }
  double seconds() const { return rate ? static_cast<double>(frames()) / rate : 0; }
};

Decoded decode(Decoder& d) { return {d.channels(), d.sample_rate(), drain(d)}; }

// Channels averaged, frames [from, to).
std::vector<double> mono(const Decoded& d, size_t from, size_t to) {
  std::vector<double> out;
  for (size_t f = from; f < to && f < d.frames(); ++f) {
    double sum = 0;
    for (size_t c = 0; c < d.channels; ++c) sum += d.samples[f * d.channels + c];
    out.push_back(sum / d.channels);
  }
  return out;
}

double rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Power at `freq` by Goertzel over a Hann-windowed block.
double goertzel(const std::vector<double>& x, double rate, double freq) {
  const double w = 2 * std::numbers::pi * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1));
    double s0 = x[i] * hann + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between 50 Hz and 5 kHz, in 5 Hz steps, of a 0.2 s block centred in
// frames [from, to).
double dominant_frequency(const Decoded& d, size_t from, size_t to) {
  const size_t block = d.rate / 5;
  if (to > d.frames()) to = d.frames();
  if (to <= from || to - from < block) return 0;
  const size_t start = from + (to - from - block) / 2;
  auto x = mono(d, start, start + block);
  double best = 0, best_power = -1;
  for (double f = 50; f <= 5000 && f < d.rate / 2.0; f += 5) {
    double p = goertzel(x, d.rate, f);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

double dominant_frequency(const Decoded& d) { return dominant_frequency(d, 0, d.frames()); }

#ifdef _WIN32
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
#endif

}  // namespace

// Every format the product must play decodes to its own channel count and rate, about as long as
// it was made, with its tone intact; the others are refused with the fixed texts.
TEST(Decoder, DecodesEachFixtureOrRefusesItWithTheFixedText) {
  struct Case {
    const char* file;
    const char* error;  // nullptr when it must decode
    uint16_t channels;
    uint32_t rate;
    double seconds;
    double freq;
  } cases[] = {
      {"tone.wav", nullptr, 2, 44100, 0.5, 440},
      {"tone_f32.wav", nullptr, 2, 48000, 0.5, 550},
      {"tone_alaw.wav", nullptr, 1, 8000, 0.5, 330},
      {"tone_ulaw.wav", nullptr, 1, 8000, 0.5, 350},
      {"tone_msadpcm.wav", nullptr, 2, 22050, 0.5, 600},
      {"tone_imaadpcm.wav", nullptr, 1, 22050, 0.5, 700},
      {"tone_mono_44k.wav", nullptr, 1, 44100, 0.5, 660},
      {"tone.flac", nullptr, 2, 48000, 0.5, 800},
      {"tone.mp3", nullptr, 2, 44100, 0.5, 440},
      {"tone.m4a", nullptr, 2, 44100, 0.5, 500},
      {"tone_alac.m4a", nullptr, 2, 44100, 0.5, 520},
      {"tone.aac", nullptr, 2, 44100, 1.0, 450},
      {"tone.ogg", nullptr, 2, 44100, 0.5, 900},
      {"tone.opus", nullptr, 2, 48000, 0.5, 1000},
      // The name says nothing: the content decides.
      {"wav_named.mp3", nullptr, 2, 44100, 0.5, 440},
      {"mp3_named.wav", nullptr, 2, 44100, 0.5, 440},
      {"tone.mp2", "Unrecognized format", 0, 0, 0, 0},
      {"noaudio.mp4", "No streams", 0, 0, 0, 0},
      {"garbage.bin", "Unrecognized format", 0, 0, 0, 0},
      {"empty.bin", "Unrecognized format", 0, 0, 0, 0},
  };
#ifdef _WIN32
  // The Windows build decodes what stock Windows does (README): these get the text of any other
  // format it does not know.
  const std::set<std::string> refused_on_windows = {"tone_imaadpcm.wav", "tone.ogg", "tone.opus"};
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = open_fixture(c.file);
    const char* error = c.error;
#ifdef _WIN32
    if (refused_on_windows.count(c.file)) error = "Unrecognized format";
#endif
    if (error) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error();
    auto got = decode(*d.value());
    EXPECT_EQ(got.channels, c.channels);
    EXPECT_EQ(got.rate, c.rate);
    EXPECT_EQ(got.samples.size() % c.channels, 0u);
    // Lossy codecs add up to a couple of codec frames of priming and padding.
    EXPECT_NEAR(got.seconds(), c.seconds, 0.06);
    EXPECT_GT(rms(mono(got, 0, got.frames())), 3000.0);  // the tones are made at half scale
    EXPECT_NEAR(dominant_frequency(got), c.freq, 10.0);
  }
}

TEST(Decoder, EmbeddedTestSoundDecodesFromMemory) {
  auto d = Decoder::from_memory(sound::embedded_test_sound());
  ASSERT_TRUE(d.ok()) << d.error();
  auto got = decode(*d.value());
  EXPECT_EQ(got.channels, 2);
  EXPECT_EQ(got.rate, 44100u);
  EXPECT_NEAR(got.seconds(), 1.25, 0.03);
  // A chime: loud at the start, decayed by the end.
  auto head = mono(got, 0, got.frames() / 4);
  auto tail = mono(got, got.frames() * 7 / 8, got.frames());
  EXPECT_GT(rms(head), 1000.0);
  EXPECT_LT(rms(tail), rms(head) / 4);
}

TEST(Decoder, FromMemoryAndFromFileGiveTheSameSamples) {
#ifdef _WIN32
  // No Ogg on Windows. Wine's AAC decoder (GStreamer) differs from run to run in the first few
  // codec frames of an M4A, whatever the source of its bytes: there the MP4 case is ALAC.
  const char* m4a = under_wine() ? "tone_alac.m4a" : "tone.m4a";
  const char* names[] = {"tone.wav", "tone.mp3", m4a, "tone.flac"};
#else
  const char* names[] = {"tone.wav", "tone.mp3", "tone.m4a", "tone.ogg"};
#endif
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto bytes = read_bytes(fixtures() / name);
    ASSERT_FALSE(bytes.empty());
    auto mem = Decoder::from_memory(bytes);
    auto file = open_fixture(name);
    ASSERT_TRUE(mem.ok()) << mem.error();
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(drain(*mem.value()), drain(*file.value()));
  }
}

// A file cut off after 2 KiB plays what it has and then ends, every later call included.
TEST(Decoder, TruncatedFileEndsEarly) {
  auto d = open_fixture("truncated.mp3");
  ASSERT_TRUE(d.ok()) << d.error();
  auto got = decode(*d.value());
  EXPECT_GT(got.frames(), 0u);
  EXPECT_LT(got.seconds(), 0.15);
  int16_t buf[64];
  EXPECT_EQ(d.value()->read(buf), 0u);
  EXPECT_EQ(d.value()->next_sample(), std::nullopt);
  EXPECT_EQ(d.value()->read(buf), 0u);
}

// next_sample, read in odd-sized pieces, and the two interleaved all walk one sequence.
TEST(Decoder, NextSampleAndReadGiveTheSameSequence) {
  for (const char* name : {"tone.mp3", "tone_msadpcm.wav", "tone_ratechange.mp3"}) {
    SCOPED_TRACE(name);
    auto a = open_fixture(name);
    auto b = open_fixture(name);
    auto c = open_fixture(name);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());

    std::vector<int16_t> by_sample;
    while (auto s = a.value()->next_sample()) by_sample.push_back(*s);

    std::vector<int16_t> by_read;
    const size_t sizes[] = {1, 7, 1000, 4096, 3};
    std::vector<int16_t> buf(4096);
    for (size_t i = 0;; ++i) {
      size_t n = b.value()->read(std::span(buf).first(sizes[i % std::size(sizes)]));
      if (n == 0) break;
      by_read.insert(by_read.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }

    std::vector<int16_t> mixed;
    for (;;) {
      auto s = c.value()->next_sample();
      if (!s) break;
      mixed.push_back(*s);
      size_t n = c.value()->read(std::span(buf).first(513));
      mixed.insert(mixed.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }

    EXPECT_GT(by_sample.size(), 10000u);
    EXPECT_EQ(by_read, by_sample);
    EXPECT_EQ(mixed, by_sample);
  }
}

// The first audio fixes the format; a stream that changes rate and channel count part-way is
// converted to it, so the later part keeps its pitch and its length.
TEST(Decoder, FormatStaysFixedWhenTheStreamChanges) {
#ifdef _WIN32
  if (under_wine())
    GTEST_SKIP() << "Wine's MP3 source (over GStreamer) gives only the part after the change";
#endif
  auto d = open_fixture("tone_ratechange.mp3");
  ASSERT_TRUE(d.ok()) << d.error();
  auto got = decode(*d.value());
  EXPECT_EQ(got.channels, 2);
  EXPECT_EQ(got.rate, 44100u);
  // Each half carries its encoder's delay and padding, as headerless streams do: 1.12 s in all.
  EXPECT_NEAR(got.seconds(), 1.12, 0.04);
  const size_t half = got.rate / 2;
  EXPECT_NEAR(dominant_frequency(got, 0, half), 440, 10);
  EXPECT_NEAR(dominant_frequency(got, half, got.frames()), 880, 10);
}

// Packets that fail to decode are skipped while a good one follows within three; the fourth
// failure in a row ends the sequence there. AAC in ADTS has a header per packet, so payloads can
// be spoiled without losing the framing; the decoder refuses each spoiled packet.
TEST(Decoder, EndsAfterFourPacketsInARowFailToDecode) {
#ifdef _WIN32
  GTEST_SKIP() << "Media Foundation's source reader reports no failed packets: its decoder "
                  "conceals them (Wine) or fails the stream";
#endif
  const auto clean = read_bytes(fixtures() / "tone.aac");
  // Payload ranges of the ADTS frames.
  std::vector<std::pair<size_t, size_t>> frames;
  for (size_t p = 0; p + 7 <= clean.size();) {
    ASSERT_TRUE(clean[p] == 0xFF && (clean[p + 1] & 0xF0) == 0xF0) << "ADTS sync at " << p;
    size_t len = ((clean[p + 3] & 3u) << 11) | (clean[p + 4] << 3) | (clean[p + 5] >> 5);
    size_t header = (clean[p + 1] & 1) ? 7 : 9;  // without or with CRC
    ASSERT_GT(len, header);
    frames.emplace_back(p + header, p + len);
    p += len;
  }
  ASSERT_GT(frames.size(), 30u);
  const size_t all = frames.size();

  struct Case {
    const char* what;
    std::set<size_t> spoiled;
    size_t frames_out;  // codec frames of 1024 samples
  } cases[] = {
      {"none", {}, all},
      {"one", {10}, all - 1},
      {"three in a row", {10, 11, 12}, all - 3},
      {"three, a good one, three", {10, 11, 12, 14, 15, 16}, all - 6},
      {"four in a row", {10, 11, 12, 13}, 10},
      {"the rest", {}, 10},
  };
  for (size_t i = 10; i < all; ++i) cases[5].spoiled.insert(i);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = clean;
    std::mt19937 rng(7);
    for (size_t i : c.spoiled) {
      for (size_t k = frames[i].first; k < frames[i].second; ++k)
        bytes[k] = static_cast<uint8_t>(rng());
    }
    auto d = Decoder::from_memory(bytes);
    ASSERT_TRUE(d.ok()) << d.error();
    auto got = decode(*d.value());
    EXPECT_EQ(got.frames(), c.frames_out * 1024);
  }
}

// A playlist or a concat list names other files; decoding one must not open them (here they
// exist and would play), and it is no sound itself.
TEST(Decoder, FilesThatOnlyNameOtherFilesAreRefused) {
  const auto dir = fixtures();
  const std::string cases[] = {
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n" + (dir / "tone.mp3").string() +
          "\n#EXT-X-ENDLIST\n",
      // Relative names resolve against the working folder.
      "ffconcat version 1.0\nfile tone.wav\n",
  };
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const auto& list : cases) {
    SCOPED_TRACE(list);
    std::vector<uint8_t> bytes(list.begin(), list.end());
    auto d = Decoder::from_memory(bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "Unrecognized format");
  }
  std::filesystem::current_path(cwd);
}

// A read that fails passes the system's text for the error up; reading /proc/self/mem at offset 0
// fails with EIO, as the page there is never mapped.
TEST(Decoder, ReadFailureGivesTheSystemText) {
  auto file = os::File::open_read("/proc/self/mem");
#ifdef _WIN32
  // Only Wine has the file (through its drive for /); the text is the one its read gives.
  if (!file.ok()) GTEST_SKIP() << "no file here whose reads fail: " << file.error();
  auto again = os::File::open_read("/proc/self/mem");
  ASSERT_TRUE(again.ok()) << again.error();
  uint8_t byte[1];
  auto read = again.value().read(byte);
  ASSERT_FALSE(read.ok());
  const std::string expected = read.error();
#else
  const std::string expected = "Input/output error";
#endif
  ASSERT_TRUE(file.ok()) << file.error();
  auto d = Decoder::from_file(std::move(file.value()));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), expected);
}
