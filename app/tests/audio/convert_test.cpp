// The sample hand-over and conversion behind every sink, without a sound server.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "platform/audio/playback_convert.h"
#include "platform/audio/playback_ring.h"
#include "support/audio_probe.h"

namespace brimtala::audio {
namespace {

// Builds an interleaved int16 tone of `frames` frames and expects the probe source to fill every
// one of the frames * channels samples.
std::vector<int16_t> sine(uint16_t channels, uint32_t rate, double hz, double amp, size_t frames) {
  std::vector<int16_t> out(frames * channels);
  probe::SineSource src(channels, rate, hz, amp, frames);
  EXPECT_EQ(src.read(out), out.size());
  return out;
}

// Feeds `in` in pieces of the given sizes (cycled), then finishes.
std::vector<float> convert(FrameConverter& conv, const std::vector<int16_t>& in,
                           std::vector<size_t> pieces) {
  std::vector<float> out;
  size_t off = 0, k = 0;
  while (off < in.size()) {
    // Piece sizes count samples, not frames, and cycle through `pieces`; the last piece is clipped
    // to what is left. For example, 8 samples with {3} are fed as 3, 3 and 2.
    const size_t n = std::min(pieces[k++ % pieces.size()], in.size() - off);
    // The buffer is exactly max_output(n), so the EXPECT_LE below checks that process() never
    // writes past the bound it announced.
    std::vector<float> buf(conv.max_output(n));
    const size_t w = conv.process(std::span<const int16_t>(in.data() + off, n), buf.data());
    EXPECT_LE(w, buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(w));
    off += n;
  }
  // finish() gives out what the converter still holds; max_output(0) sizes the room for that tail.
  std::vector<float> tail(conv.max_output(0));
  const size_t w = conv.finish(tail.data());
  EXPECT_LE(w, tail.size());
  out.insert(out.end(), tail.begin(), tail.begin() + static_cast<ptrdiff_t>(w));
  return out;
}

std::vector<float> channel_of(const std::vector<float>& x, size_t channels, size_t ch) {
  std::vector<float> out;
  // Takes every `channels`-th sample starting at `ch`, which is one channel of an interleaved
  // buffer.
  for (size_t i = ch; i < x.size(); i += channels) out.push_back(x[i]);
  return out;
}

TEST(FrameConverter, SameLayoutPassesSamplesThroughExactly) {
  std::vector<int16_t> in = {0, 1, -1, 32767, -32768, 1234, -4321, 7};
  FrameConverter conv(2, 48000, 2, 48000);
  // With 8 samples of stereo, pieces of 3 end in the middle of a frame twice: 3, 3, then 2.
  std::vector<float> out = convert(conv, in, {3});  // pieces that split frames
  ASSERT_EQ(out.size(), in.size());
  // The scale is 1/32768, a power of two, so the round trip is exact: -32768 gives -1.0 and 32767
  // gives just under 1.0.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i] * 32768.0f, in[i]) << i;
}

struct RateCase {
  uint32_t from, to;
  double hz;  // well below the lower Nyquist limit: linear interpolation damps what is near it
};
void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.from << " Hz to " << c.to << " Hz, a " << c.hz << " Hz tone";
}

class RateConversion : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateConversion, KeepsPitchLevelAndDuration) {
  const auto [from, to, hz] = GetParam();
  const size_t frames = from / 2;  // half a second
  auto in = sine(1, from, hz, 0.5, frames);
  FrameConverter conv(1, from, 1, to);
  auto out = convert(conv, in, {1000, 7, 4096});
  // Output length scales by to/from: 44100 to 48000 takes 22050 frames to 24000, with a slack of 2
  // frames for the resampler's edges.
  const double expected = static_cast<double>(frames) * to / from;
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 2.0);
  EXPECT_NEAR(probe::frequency(out, to), hz, 0.5);
  EXPECT_NEAR(probe::tone_amplitude(out, to, hz), 0.5, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateConversion,
                         ::testing::Values(RateCase{44100, 48000, 1000},
                                           RateCase{48000, 44100, 1000},
                                           RateCase{22050, 48000, 1000}, RateCase{8000, 48000, 250},
                                           RateCase{96000, 48000, 1000}),
                         [](const auto& info) {
                           // Gives case names such as "44100to48000"; each listed pair is
                           // distinct, so the names stay unique.
                           return std::to_string(info.param.from) + "to" +
                                  std::to_string(info.param.to);
                         });

TEST(FrameConverter, PieceSizesDoNotChangeTheOutput) {
  auto in = sine(2, 44100, 440.0, 0.7, 3000);
  FrameConverter whole(2, 44100, 2, 48000);
  FrameConverter bits(2, 44100, 2, 48000);
  auto a = convert(whole, in, {in.size()});
  // Odd piece sizes, including 1-sample pieces that split stereo frames, must give the same
  // samples as one whole piece, compared element by element.
  auto b = convert(bits, in, {1, 3, 5, 2, 777});
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_FLOAT_EQ(a[i], b[i]) << i;
}

TEST(FrameConverter, OutputStaysWithinTheAnnouncedBound) {
  std::mt19937 rng(7);
  // The fixed seed 7 makes the random piece sizes (1 to 999 samples) repeat on every run, for
  // upsampling, a near rate and downsampling.
  for (auto [from, to] : {std::pair{8000u, 48000u}, {44100u, 48000u}, {48000u, 8000u}}) {
    FrameConverter conv(2, from, 2, to);
    std::vector<int16_t> in(20000, 100);
    size_t off = 0;
    while (off < in.size()) {
      size_t n = std::min<size_t>(rng() % 999 + 1, in.size() - off);
      std::vector<float> buf(conv.max_output(n));
      EXPECT_LE(conv.process(std::span<const int16_t>(in.data() + off, n), buf.data()), buf.size());
      off += n;
    }
    // What input_frames_for promises fits into that many output frames.
    for (size_t room : {4u, 10u, 256u, 5000u}) {
      FrameConverter fresh(2, from, 2, to);
      // input_frames_for() counts frames, so a stereo chunk holds twice as many samples. A fresh
      // converter carries no held-back input that could add to the output.
      std::vector<int16_t> chunk(fresh.input_frames_for(room) * 2, 1);
      std::vector<float> buf(fresh.max_output(chunk.size()));
      // room * 2 samples is `room` stereo frames.
      EXPECT_LE(fresh.process(chunk, buf.data()), room * 2) << from << "->" << to;
    }
  }
}

struct ChannelCase {
  std::string name;
  std::vector<int16_t> frame;  // one source frame
  uint16_t dst_channels;
  std::vector<float> expected;  // one output frame, in full-scale units
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelMapping : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelMapping, MapsEveryFrame) {
  const auto& c = GetParam();
  const auto src_ch = static_cast<uint16_t>(c.frame.size());
  std::vector<int16_t> in;
  // The frame is repeated 10 times at one rate, so no resampling happens and each output frame
  // must map exactly. For example, stereo (16384, -8192) averages to 4096, and 4096 / 32768 is
  // 0.125.
  for (int i = 0; i < 10; ++i) in.insert(in.end(), c.frame.begin(), c.frame.end());
  FrameConverter conv(src_ch, 48000, c.dst_channels, 48000);
  auto out = convert(conv, in, {in.size()});
  ASSERT_EQ(out.size(), 10u * c.dst_channels);
  for (size_t f = 0; f < 10; ++f) {
    for (size_t ch = 0; ch < c.dst_channels; ++ch) {
      EXPECT_NEAR(out[f * c.dst_channels + ch], c.expected[ch], 1e-4) << "channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelMapping,
    ::testing::Values(
        ChannelCase{"MonoToStereoFillsBoth", {16384}, 2, {0.5f, 0.5f}},
        ChannelCase{"StereoToMonoAverages", {16384, -8192}, 1, {0.125f}},
        ChannelCase{"MonoToQuadFillsFrontPair", {16384}, 4, {0.5f, 0.5f, 0, 0}},
        ChannelCase{"QuadToStereoDropsExtra", {8192, 16384, 100, 200}, 2, {0.25f, 0.5f}},
        ChannelCase{"StereoToQuadLeavesRearSilent", {8192, 16384}, 4, {0.25f, 0.5f, 0, 0}},
        ChannelCase{"QuadToMonoAveragesAll", {8192, 8192, 16384, 0}, 1, {0.25f}}),
    [](const auto& info) { return info.param.name; });

TEST(FrameConverter, SplitFramesAcrossResampledPiecesStayAligned) {
  // A stereo source whose left and right differ: a lost or doubled sample would swap them.
  std::vector<int16_t> in;
  // A constant ±8192 (±0.25) on each side stays constant under interpolation, so any drift of the
  // frame alignment shows as a sign flip.
  for (int i = 0; i < 4000; ++i) {
    in.push_back(8192);
    in.push_back(-8192);
  }
  FrameConverter conv(2, 44100, 2, 48000);
  auto out = convert(conv, in, {3, 1, 2});
  auto l = channel_of(out, 2, 0), r = channel_of(out, 2, 1);
  for (float v : l) ASSERT_NEAR(v, 0.25f, 1e-5);
  for (float v : r) ASSERT_NEAR(v, -0.25f, 1e-5);
}

TEST(SpscRing, HandsOverEverySampleInOrderAcrossThreads) {
  SpscRing<uint64_t> ring(1024);
  constexpr uint64_t kCount = 2'000'000;
  std::thread producer([&] {
    uint64_t next = 0;
    uint64_t batch[37];
    while (next < kCount) {
      // Batches of 37 consecutive values. 2,000,000 = 37 * 54054 + 2, so the last batch has 2
      // values.
      const size_t n = std::min<uint64_t>(37, kCount - next);
      for (size_t i = 0; i < n; ++i) batch[i] = next + i;
      // push() writes all n or nothing; when it is refused, the producer yields and retries the
      // same batch.
      if (ring.push(batch, n)) {
        next += n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  uint64_t expected = 0;
  while (expected < kCount) {
    const size_t n = ring.readable();
    // Each readable element must continue the running count, which proves nothing was lost,
    // repeated or reordered.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ring.at(i), expected + i);
    ring.consume(n);
    expected += n;
  }
  producer.join();
  EXPECT_EQ(ring.total_read(), kCount);
  EXPECT_EQ(ring.total_written(), kCount);
}

TEST(SpscRing, RefusesAPushThatDoesNotFitWhole) {
  SpscRing<float> ring(8);
  std::vector<float> five(5, 1.0f);
  EXPECT_TRUE(ring.push(five.data(), 5));
  // The capacity is 8 and 5 are held, so 3 are free; the refused push leaves readable() at 5.
  EXPECT_FALSE(ring.push(five.data(), 5));  // only 3 free: nothing is written
  EXPECT_EQ(ring.readable(), 5u);
  ring.consume(5);
  EXPECT_TRUE(ring.push(five.data(), 5));
  // After the consume and the second push, 5 are held again, which leaves 3 of the 8 free.
  EXPECT_EQ(ring.write_space(), 3u);
}

}  // namespace
}  // namespace brimtala::audio
