// The mix arithmetic without devices: capture conversion, the microphone resampler, the clip
// reader, the render conversions and the clip conversion, on their worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "mixer/callbacks.h"
#include "mixer/clip.h"

using namespace brimtala::mixer;

namespace {

// Copies the microphone queue sample by sample through size and operator[], so its whole contents
// can be checked with one EXPECT_EQ.
std::vector<float> fifo_contents(const MixerShared& s) {
  std::vector<float> v;
  for (size_t k = 0; k < s.mic_fifo.size(); ++k) v.push_back(s.mic_fifo[k]);
  return v;
}

// Appends interleaved stereo samples to the back of the microphone queue with no trim, unlike
// push_input_frames.
void fill_fifo(MixerShared& s, const std::vector<float>& interleaved) {
  for (float x : interleaved) s.mic_fifo.push_back(x);
}

// Because each frame's value equals its index, an interpolated output reads directly as the
// resampler's position: at 44100 the second call yields 0.91875, the position after one step.
std::vector<float> ramp_frames(int count) {  // frame k = (k, k)
  std::vector<float> v;
  for (int k = 0; k < count; ++k) {
    v.push_back(static_cast<float>(k));
    v.push_back(static_cast<float>(k));
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------- next_mic_frame

struct MicStep {
  std::vector<float> push;  // stereo samples appended before the call
  // The frame next_mic_frame must return for this call, after push has been appended.
  Frame out;
  // Expected mic_pos after the call; checked with EXPECT_DOUBLE_EQ because steps such as 0.91875
  // pick up rounding as they add up.
  double pos_after;
  // Counted in frames, not samples; the check doubles it to get the interleaved size.
  size_t frames_after;
};

struct MicCase {
  const char* name;
  uint32_t rate;
  // Interleaved stereo samples loaded before the first step; pos is the starting mic_pos.
  std::vector<float> fifo;
  double pos;
  std::vector<MicStep> steps;
};
// Lets gtest name a failing parameterized case by its name instead of printing its bytes.
void PrintTo(const MicCase& c, std::ostream* os) { *os << c.name; }

class NextMicFrame : public testing::TestWithParam<MicCase> {};

TEST_P(NextMicFrame, FollowsTheResamplingSequence) {
  const MicCase& c = GetParam();
  MixerShared s;
  s.mic_rate = c.rate;
  s.mic_pos = c.pos;
  fill_fifo(s, c.fifo);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    // One case runs several calls on the same state, so each failure is labelled with its 1-based
    // call number.
    SCOPED_TRACE("call " + std::to_string(i + 1));
    const MicStep& st = c.steps[i];
    fill_fifo(s, st.push);
    const Frame f = next_mic_frame(s);
    EXPECT_EQ(f.left, st.out.left);
    EXPECT_EQ(f.right, st.out.right);
    EXPECT_DOUBLE_EQ(s.mic_pos, st.pos_after);
    EXPECT_EQ(s.mic_fifo.size(), 2 * st.frames_after);
  }
}

// The expected values encode the rule: silence while no frame follows floor(pos); otherwise the
// frames around pos are interpolated, pos grows by rate/48000, and whole frames leave the front
// while pos is at least 1 and more than two frames remain. At 96000 each of the first four calls
// drops two of the ten frames. The fifth call leaves pos at 2.0 with two frames, so the calls
// after it are silent.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NextMicFrame,
    testing::Values(
        MicCase{"Empty", 48000, {}, 0.5, {{{}, {0, 0}, 0.5, 0}}},
        MicCase{"OneFrame", 48000, {0.3f, 0.4f}, 0.25, {{{}, {0, 0}, 0.25, 1}}},
        MicCase{"TwoFramesThenAThird",
                48000,
                {0.1f, -0.1f, 0.2f, -0.2f},
                0.0,
                {{{}, {0.1f, -0.1f}, 1.0, 2},
                 {{}, {0, 0}, 1.0, 2},
                 {{0.3f, -0.3f}, {0.2f, -0.2f}, 1.0, 2}}},
        MicCase{"At44100",
                44100,
                ramp_frames(10),
                0.0,
                {{{}, {0.0f, 0.0f}, 0.91875, 10},
                 {{}, {0.91875f, 0.91875f}, 0.8375, 9},
                 {{}, {1.8375f, 1.8375f}, 0.75625, 8},
                 {{}, {2.75625f, 2.75625f}, 0.675, 7},
                 {{}, {3.675f, 3.675f}, 0.59375, 6}}},
        MicCase{"At96000",
                96000,
                ramp_frames(10),
                0.0,
                {{{}, {0, 0}, 0.0, 8},
                 {{}, {2, 2}, 0.0, 6},
                 {{}, {4, 4}, 0.0, 4},
                 {{}, {6, 6}, 0.0, 2},
                 {{}, {8, 8}, 2.0, 2},
                 {{}, {0, 0}, 2.0, 2},
                 {{}, {0, 0}, 2.0, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- capture

struct PushCase {
  const char* name;
  size_t channels;
  // The most frames the queue may hold; the oldest frames are removed first.
  size_t frame_cap;
  std::vector<float> before;  // fifo contents before the buffer
  std::vector<float> buffer;
  // Expected queue after the call: the first two channels of each full group. A short last group
  // is kept by its length: one sample is doubled, and two or more keep the first two.
  std::vector<float> after;
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class PushInputFrames : public testing::TestWithParam<PushCase> {};

TEST_P(PushInputFrames, AppendsStereoFramesAndKeepsTheNewest) {
  const PushCase& c = GetParam();
  auto s = std::make_shared<MixerShared>();
  fill_fifo(*s, c.before);
  // A value away from zero, so the last check sees any change that trimming makes to the position.
  s->mic_pos = 0.5;
  push_input_frames(s, c.buffer, c.channels, c.frame_cap);
  EXPECT_EQ(fifo_contents(*s), c.after);
  EXPECT_EQ(s->mic_pos, 0.5) << "a trim does not move the position";
}

// BufferLongerThanCap: five mono samples make five frames, and only the newest two, 4 and 5,
// remain under a cap of 2.
INSTANTIATE_TEST_SUITE_P(
    Buffers, PushInputFrames,
    testing::Values(
        PushCase{"MonoDoubled", 1, 48000, {}, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
        PushCase{"StereoAsIs", 2, 48000, {9, 9}, {1, 2, 3, 4}, {9, 9, 1, 2, 3, 4}},
        PushCase{"FourChannelsKeepTheFirstTwo", 4, 48000, {}, {1, 2, 3, 4, 5, 6, 7, 8},
                 {1, 2, 5, 6}},
        PushCase{"StereoShortLastGroupDoubled", 2, 48000, {}, {1, 2, 3}, {1, 2, 3, 3}},
        PushCase{"ThreeChannelsShortLastGroupKeepsTwo", 3, 48000, {}, {1, 2, 3, 4, 5},
                 {1, 2, 4, 5}},
        PushCase{"TrimmedToCapFromTheFront", 2, 2, {1, 1, 2, 2}, {3, 3, 4, 4, 5, 5},
                 {4, 4, 5, 5}},
        PushCase{"BufferLongerThanCap", 1, 2, {}, {1, 2, 3, 4, 5}, {4, 4, 5, 5}},
        PushCase{"EmptyBuffer", 2, 48000, {7, 8}, {}, {7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicCapture, IntegerFormatsConvertWithTheirOwnScale) {
  auto s = std::make_shared<MixerShared>();
  // A mono context puts each sample on both sides. The three formats feed the same queue in call
  // order, so their results line up in the expected list.
  MicInputCtx ctx{s, 1, 48000};
  const std::vector<int16_t> i16{-32768, 32767, 0, 16384};
  on_mic_input(ctx, i16);
  const std::vector<uint16_t> u16{0, 32768, 65535};
  on_mic_input(ctx, u16);
  const std::vector<float> f32{0.25f};
  on_mic_input(ctx, f32);

  const std::vector<float> lefts = [&] {
    std::vector<float> v;
    auto all = fifo_contents(*s);
    for (size_t k = 0; k < all.size(); k += 2) {
      EXPECT_EQ(all[k], all[k + 1]) << "mono frames carry the sample on both sides";
      v.push_back(all[k]);
    }
    return v;
  }();
  // int16 is divided by 32767, so 32767 maps to 1 and -32768 falls just under -1. uint16 is
  // shifted down by 32768 and divided by 32768, so 0 maps to -1 and 65535 to 32767/32768. float
  // passes unchanged.
  const std::vector<float> expected{-32768.0f / 32767.0f, 1.0f, 0.0f, 16384.0f / 32767.0f,
                                    -1.0f, 0.0f, 32767.0f / 32768.0f, 0.25f};
  EXPECT_EQ(lefts, expected);
  EXPECT_LT(lefts[0], -1.0f) << "the signed minimum is not clamped";
}

TEST(MicCapture, QueueHoldsAtMostOneSecondOfTheNewestFrames) {
  auto s = std::make_shared<MixerShared>();
  MicInputCtx ctx{s, 2, 48000};
  // 1000 stereo frames per buffer, each filled with its buffer index b, so the kept range shows
  // which buffers survived.
  std::vector<float> buf(2 * 1000);
  for (int b = 0; b < 150; ++b) {
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<float>(b);
    on_mic_input(ctx, buf);
    ASSERT_LE(s->mic_fifo.size(), 96000u);
  }
  // 96000 samples are 48000 stereo frames, one second at 48000: the last 48 of the 150 buffers,
  // 102 through 149.
  ASSERT_EQ(s->mic_fifo.size(), 96000u);
  EXPECT_EQ(s->mic_fifo[0], 102.0f) << "the oldest kept frame is 48 buffers back";
  EXPECT_EQ(s->mic_fifo[95999], 149.0f);
}

// ---------------------------------------------------------------- clip frames

TEST(NextClipFrame, PlaysOnceThenStaysSilent) {
  // With an empty clip, a read gives silence and leaves clip_pos at 0.
  MixerShared s;
  EXPECT_EQ(next_clip_frame(s), (Frame{0, 0}));
  EXPECT_EQ(s.clip_pos, 0u);

  s.clip = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(next_clip_frame(s), (Frame{0.1f, 0.2f}));
  EXPECT_EQ(next_clip_frame(s), (Frame{0.3f, 0.4f}));
  // clip_pos moves two samples per frame and stops at the clip's size: the third read, past the
  // end, is silent and leaves clip_pos at 4.
  EXPECT_EQ(next_clip_frame(s), (Frame{0, 0}));
  EXPECT_EQ(s.clip_pos, 4u);

  s.clip_pos = s.clip.size();  // as StopMixed leaves it
  EXPECT_EQ(next_clip_frame(s), (Frame{0, 0}));
  EXPECT_EQ(s.clip_pos, 4u);
}

// ---------------------------------------------------------------- render

TEST(MixConversion, IntegerFormatsScaleBy32767AndTruncate) {
  struct Case {
    float v;
    int16_t i16;
    uint16_t u16;
  };
  // u16 is the truncation of v*32767+32768, not 32768 plus the i16 value. At -0.5, u16 gets
  // -16383.5+32768 = 16384.5, so 16384, while i16 truncates -16383.5 toward zero to -16383. At
  // -1e-5, i16 gives 0 but u16 gives 32767.
  const Case cases[] = {
      {0.5f, 16383, 49151}, {-0.5f, -16383, 16384}, {0.0f, 0, 32768},  {1.0f, 32767, 65535},
      {-1.0f, -32767, 1},   {0.3f, 9830, 42598},    {1e-5f, 0, 32768}, {-1e-5f, 0, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(mix_to_i16(c.v), c.i16);
    EXPECT_EQ(mix_to_u16(c.v), c.u16);
  }
  // Values past the unit range saturate instead of wrapping.
  EXPECT_EQ(mix_to_i16(2.0f), 32767);
  // Negative saturation reaches the type's minimum, -32768, one below what -1.0 converts to.
  EXPECT_EQ(mix_to_i16(-2.0f), -32768);
  EXPECT_EQ(mix_to_u16(2.0f), 65535);
  EXPECT_EQ(mix_to_u16(-2.0f), 0);
}

namespace {
// One frame of microphone (two frames held so it is readable at rate 48000) and one clip frame.
std::shared_ptr<MixerShared> one_frame_state(Frame mic, float mic_gain, Frame clip,
                                             float clip_gain) {
  // The second queued frame is zero and is there only so the first can be read. The clip holds one
  // frame, so any frame after it is silent.
  auto s = std::make_shared<MixerShared>();
  fill_fifo(*s, {mic.left, mic.right, 0, 0});
  s->clip = {clip.left, clip.right};
  s->mic_gain = mic_gain;
  s->clip_gain = clip_gain;
  return s;
}
}  // namespace

struct RenderCase {
  const char* name;
  Frame mic;
  float mic_gain;
  Frame clip;
  float clip_gain;
  // Output channel count given to MixOutputCtx; each out buffer holds exactly one frame of it.
  size_t channels;
  std::vector<float> f32;  // the first frame as written; NaN marks a sample left untouched
  std::vector<int16_t> i16;
  std::vector<uint16_t> u16;
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderFrame : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderFrame, MixesClampsAndConverts) {
  const RenderCase& c = GetParam();
  // NaN compares unequal to everything, so untouched samples are checked with isnan rather than
  // EXPECT_EQ.
  constexpr float kUntouched = std::numeric_limits<float>::quiet_NaN();
  {
    // Each sample format gets fresh state, because rendering uses up the microphone and clip
    // frames.
    auto s = one_frame_state(c.mic, c.mic_gain, c.clip, c.clip_gain);
    std::vector<float> out(c.channels, kUntouched);
    on_mix_output(MixOutputCtx{s, c.channels}, out);
    for (size_t k = 0; k < out.size(); ++k) {
      if (std::isnan(c.f32[k])) {
        EXPECT_TRUE(std::isnan(out[k])) << "sample " << k << " must stay as handed over";
      } else {
        EXPECT_EQ(out[k], c.f32[k]) << "sample " << k;
      }
    }
  }
  {
    auto s = one_frame_state(c.mic, c.mic_gain, c.clip, c.clip_gain);
    // 1234 prefills the integer buffers, so any sample left unwritten fails the comparison.
    std::vector<int16_t> out(c.channels, 1234);
    on_mix_output(MixOutputCtx{s, c.channels}, out);
    EXPECT_EQ(out, c.i16);
  }
  {
    auto s = one_frame_state(c.mic, c.mic_gain, c.clip, c.clip_gain);
    std::vector<uint16_t> out(c.channels, 1234);
    on_mix_output(MixOutputCtx{s, c.channels}, out);
    EXPECT_EQ(out, c.u16);
  }
}

// A quiet NaN fed in as a microphone sample; the render case expects 0 in its place rather than
// NaN spreading into the mix.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ClampedLeftStereo: left is 0.5+0.8 = 1.3, clamped to 1.0, and right is -0.5+0.8 = 0.3. The mono
// case averages the clamped sides, (1.0+0.3)/2 = 0.65, which truncates to 21298 and 54066. In
// EachGainWeighsItsOwnSource the left is 0.25*0.5+0.5*0.25 = 0.25; swapped gains would give
// 0.3125.
INSTANTIATE_TEST_SUITE_P(
    Frames, RenderFrame,
    testing::Values(
        RenderCase{"ClampedLeftStereo", {0.5f, -0.5f}, 1.0f, {0.8f, 0.8f}, 1.0f, 2,
                   {1.0f, 0.3f}, {32767, 9830}, {65535, 42598}},
        RenderCase{"MonoAveragesTheClampedSides", {0.5f, -0.5f}, 1.0f, {0.8f, 0.8f}, 1.0f, 1,
                   {0.65f}, {21298}, {54066}},
        RenderCase{"GainsWeighBothSources", {0.5f, 0.25f}, 0.5f, {0.5f, -0.5f}, 0.5f, 2,
                   {0.5f, -0.125f}, {16383, -4095}, {49151, 28672}},
        // Unequal gains well inside the unit range: each gain must meet its own source.
        RenderCase{"EachGainWeighsItsOwnSource", {0.25f, 0.5f}, 0.5f, {0.5f, -0.25f}, 0.25f, 2,
                   {0.25f, 0.1875f}, {8191, 6143}, {40959, 38911}},
        RenderCase{"NegativeClampAndThirdChannelSilent", {-0.5f, 0.0f}, 2.0f, {-0.5f, 0.0f},
                   1.0f, 3, {-1.0f, 0.0f, 0.0f}, {-32767, 0, 0}, {1, 32768, 32768}},
        RenderCase{"BrokenMicrophoneIsSilence", {kNaN, 0.25f}, 1.0f, {0.0f, 0.0f}, 1.0f, 2,
                   {0.0f, 0.25f}, {0, 8191}, {32768, 40959}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderBuffer, ConsumesOneClipAndOneMicFramePerFrameAndStarvesToSilence) {
  auto s = std::make_shared<MixerShared>();
  fill_fifo(*s, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f});  // three frames: two are readable
  s->clip = {0.01f, 0.02f, 0.03f, 0.04f};
  std::vector<float> out(2 * 4 + 1, -9.0f);  // four frames and a short fifth group
  // At 48000 the first frame reads 0.1 and the front frame is then dropped. The second frame reads
  // 0.2, and the third read finds no following frame. The clip also ends after two frames, so
  // output frames three and four are 0.
  on_mix_output(MixOutputCtx{s, 2}, out);
  // The ninth sample forms no full frame, yet it is still written as 0 rather than left at -9.
  const std::vector<float> expected{0.1f + 0.01f, 0.1f + 0.02f, 0.2f + 0.03f, 0.2f + 0.04f,
                                    0.0f,         0.0f,         0.0f,         0.0f,
                                    0.0f};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(s->clip_pos, 4u);
  EXPECT_EQ(s->mic_fifo.size(), 4u) << "the last two frames stay for the next interpolation";
}

TEST(RenderBufferDeathTest, ZeroChannelsEndTheProcess) {
  // The threadsafe style re-executes the test binary for each death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto s = std::make_shared<MixerShared>();
  std::vector<float> f(4);
  std::vector<int16_t> i(4);
  std::vector<uint16_t> u(4);
  // A zero channel count must end the process with a message containing this text, for every
  // sample format and for capture.
  EXPECT_DEATH(on_mix_output(MixOutputCtx{s, 0}, f), "channel count of 0");
  EXPECT_DEATH(on_mix_output(MixOutputCtx{s, 0}, i), "channel count of 0");
  EXPECT_DEATH(on_mix_output(MixOutputCtx{s, 0}, u), "channel count of 0");
  EXPECT_DEATH(push_input_frames(s, f, 0, 48000), "channel count of 0");
}

// ---------------------------------------------------------------- to_stereo_48k

struct StereoCase {
  const char* name;
  std::vector<float> samples;
  size_t channels;
  uint32_t rate;
  // Interleaved stereo at 48000. The frame count is floor(frames*48000/rate): ThreeFramesAt96k
  // gives 1.5, so 1, and TwoFramesAt192k gives 0.5, so 0. A single input frame comes through
  // unresampled.
  std::vector<float> expected;
};
void PrintTo(const StereoCase& c, std::ostream* os) { *os << c.name; }

class ToStereo48k : public testing::TestWithParam<StereoCase> {};

TEST_P(ToStereo48k, ConvertsToTheMixForm) {
  const StereoCase& c = GetParam();
  EXPECT_EQ(to_stereo_48k(c.samples, c.channels, c.rate), c.expected);
}

// A trailing partial group is dropped here, unlike push_input_frames, which keeps a short last
// group.
INSTANTIATE_TEST_SUITE_P(
    Worked, ToStereo48k,
    testing::Values(
        StereoCase{"SixChannelsAt48kKeepTheFirstTwo",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                   6,
                   48000,
                   {1, 2, 7, 8}},
        StereoCase{"OneMonoSampleIsNotResampled", {0.5f}, 1, 22050, {0.5f, 0.5f}},
        StereoCase{"ThreeFramesAt96kGiveTheFirst", {1, -1, 2, -2, 3, -3}, 2, 96000, {1, -1}},
        StereoCase{"TwoFramesAt192kGiveNothing", {1, 1, 2, 2}, 2, 192000, {}},
        StereoCase{"TrailingPartialFrameDropped", {1, 2, 3, 4, 5}, 2, 48000, {1, 2, 3, 4}},
        StereoCase{"FewerSamplesThanChannels", {1, 2}, 3, 44100, {}},
        StereoCase{"UpsampledMonoInterpolatesAndHoldsTheLastFrame",
                   {0, 1},
                   1,
                   24000,
                   {0, 0, 0.5f, 0.5f, 1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToStereo48k, OneSecondAt44100BecomesOneSecondAt48000) {
  std::vector<float> in(2 * 44100);
  for (size_t f = 0; f < 44100; ++f) {
    // A ramp on the left and its negation on the right let each output sample be traced to its
    // input position.
    in[2 * f] = static_cast<float>(f) / 44100.0f;
    in[2 * f + 1] = -in[2 * f];
  }
  const std::vector<float> out = to_stereo_48k(in, 2, 44100);
  // 44100 frames times 48000/44100 gives exactly 48000 output frames.
  ASSERT_EQ(out.size(), 2u * 48000);
  // Output frame 47999 sits at 47999*0.91875 = 44099.08, past the last input frame 44099, so that
  // frame is held rather than interpolated.
  EXPECT_EQ(out[2 * 47999], in[2 * 44099]);
  EXPECT_EQ(out[2 * 47999 + 1], in[2 * 44099 + 1]);
  // Frame 1 sits at 0.91875 of the way from input frame 0 to 1.
  EXPECT_EQ(out[2], (in[2] - in[0]) * 0.91875f + in[0]);
}
