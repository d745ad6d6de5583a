// The playback layer, heard through the monitor of a null sink of each test's own.
#include "platform/audio/playback.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/audio_probe.h"
#include "support/sound_server.h"
#include "support/stderr_capture.h"

namespace brimtala::audio {

// Found by argument-dependent lookup, so beside the type's own namespace.
void PrintTo(SampleFormat f, std::ostream* os) { *os << sample_format_name(f); }

namespace {

using namespace std::chrono_literals;
using probe::LevelSource;
using probe::Recorder;
using probe::ScratchSink;
using probe::SineSource;
using test::eventually;
using test::StderrCapture;

#ifdef _WIN32
// Wine lists the endpoints once per process: each shape of sink the tests use gets a name known
// ahead, listed in that shape before the first test, and every test of that shape loads it again.
std::string shaped(uint32_t rate, uint16_t channels) {
  return "Playback " + std::to_string(rate) + "x" + std::to_string(channels) + " " +
         std::to_string(::_getpid());
}
ScratchSink::Options own(ScratchSink::Options o) {
  o.description = shaped(o.rate, o.channels);
  return o;
}
ScratchSink::Options shape(uint32_t rate, uint16_t channels) {
  ScratchSink::Options o;
  o.rate = rate;
  o.channels = channels;
  return o;
}

class ListAhead : public testing::Environment {
 public:
  void SetUp() override {
    Status s =
        probe::list_ahead({own(shape(48000, 2)), own(shape(44100, 2)), own(shape(48000, 1))});
    ASSERT_TRUE(s.ok()) << s.error();
  }
};
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#else
ScratchSink::Options own(ScratchSink::Options o) { return o; }
#endif

// Wine's shared mode mixes in float only; PipeWire's null sinks are all float.
bool float_mix() { return probe::on_pipewire() || probe::endpoints_fixed_per_process(); }

// A private sink, its monitor being recorded, and an output stream on the sink.
struct Rig {
  std::unique_ptr<ScratchSink> sink;
  std::unique_ptr<Recorder> rec;
  OutputStream out;
  uint32_t rate = 48000;
  uint16_t channels = 2;

  // The first frame of sound.
  std::optional<size_t> onset(float threshold = 0.02f) const {
    return rec->wait_for_sound(threshold, 0);
  }

  // `ms` of one channel of an ongoing sound without a dropout: every 1 ms window of it has at
  // least `window_rms` (a window holds a whole number of half periods of the tones used here, so
  // its RMS is the tone's own, and a dropout of a few samples shows).
  std::vector<float> steady(uint16_t ch, uint32_t ms, double window_rms) {
    auto at = onset();
    EXPECT_TRUE(at.has_value()) << "nothing was heard";
    if (!at) return {};
    auto x = rec->wait_for_steady(ch, *at, static_cast<size_t>(rate) * ms / 1000, rate / 1000,
                                  window_rms);
    EXPECT_TRUE(x.has_value()) << "no " << ms << " ms without a dropout";
    return x ? *x : std::vector<float>{};
  }

  // Whether the monitor falls silent for 50 ms some time after what it has recorded so far.
  bool falls_silent() const {
    const size_t from = rec->frames();
    return eventually([&] {
      const size_t now = rec->frames();
      return now > from + 2400 && probe::peak(rec->channel(0, now - 2400, now)) == 0.0;
    });
  }

  // Frames of one channel, all recorded so far, beyond ±threshold.
  size_t frames_beyond(uint16_t ch, double threshold) const {
    return probe::count_beyond(rec->channel(ch, 0, rec->frames()), threshold);
  }
};

std::unique_ptr<Rig> rig(ScratchSink::Options o = {},
                         std::optional<StreamConfig> config = std::nullopt) {
  auto r = std::make_unique<Rig>();
  r->rate = o.rate;
  r->channels = o.channels;
  auto sink = ScratchSink::load(own(o));
  if (!sink.ok()) {
    ADD_FAILURE() << sink.error();
    return nullptr;
  }
  r->sink = std::move(sink.value());
  auto rec = Recorder::start(r->sink->monitor(), o.channels, o.rate);
  if (!rec.ok()) {
    ADD_FAILURE() << rec.error();
    return nullptr;
  }
  r->rec = std::move(rec.value());
  auto out = config ? open_output_stream(r->sink->device(), *config)
                    : open_output_stream(r->sink->device());
  if (!out.ok()) {
    ADD_FAILURE() << out.error();
    return nullptr;
  }
  r->out = std::move(out.value());
  return r;
}

Sink make_sink(const OutputStream& out) {
  auto s = Sink::create(out.handle());
  EXPECT_TRUE(s.ok());
  return std::move(s.value());
}

// ---- opening

struct OpenCase {
  std::string device;
  StreamConfig expected;
  StreamConfig float_mix;  // PipeWire's, whose null sinks are all float, and Wine's
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.device; }

class OpenOnDevice : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenOnDevice, UsesTheDefaultConfigOrTheFirstOneTheMixCanWrite) {
  auto d = probe::find_output(GetParam().device);
  ASSERT_TRUE(d);
  auto out = open_output_stream(*d);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().config(), float_mix() ? GetParam().float_mix : GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    TestDesktop, OpenOnDevice,
    ::testing::Values(
        OpenCase{"Speakers", {2, 48000, SampleFormat::I16}, {2, 48000, SampleFormat::F32}},
        OpenCase{"Headphones", {2, 44100, SampleFormat::I16}, {2, 44100, SampleFormat::F32}},
        // s32 cannot be mixed into: the device's F32 configuration is used.
        OpenCase{"Studio S32", {2, 48000, SampleFormat::F32}, {2, 48000, SampleFormat::F32}}),
    [](const auto& info) {
      std::string n;
      for (char ch : info.param.device) {
        if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
      }
      return n;
    });

TEST(OpenDefault, PlaysOnTheDefaultSink) {
  auto monitor = probe::find_input("Monitor of Speakers");
  ASSERT_TRUE(monitor);
  auto rec = Recorder::start(*monitor);
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto out = open_default_output_stream();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().config(),
            (StreamConfig{2, 48000, float_mix() ? SampleFormat::F32 : SampleFormat::I16}));
  Sink s = make_sink(out.value());
  // An uncommon pitch, so that another sound on the shared device cannot be mistaken for it.
  s.append(std::make_unique<SineSource>(2, 48000, 1234.0, 0.3));
  const size_t from = rec.value()->frames();
  ASSERT_TRUE(eventually([&] {
    const size_t now = rec.value()->frames();
    if (now < from + 9600) return false;
    auto x = rec.value()->channel(0, now - 9600, now);
    return probe::tone_amplitude(x, 48000, 1234.0) > 0.25;
  }));
}

#ifndef _WIN32
// A sound server of the test's own with no device at all, used through PULSE_SERVER.
class EmptyServer {
 public:
  EmptyServer() {
    char tmpl[] = "/tmp/brimtala-empty-pulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/native";
    pid_ = ::fork();
    if (pid_ == 0) {
      setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
      setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
      setenv("HOME", dir_.c_str(), 1);
      const std::string load = "module-native-protocol-unix socket=" + socket_;
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--disable-shm=yes", "--log-target=stderr", "--log-level=0", "--load", load.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    saved_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    ready_ = eventually([&] { return list_devices().ok(); });
  }
  ~EmptyServer() {
    setenv("PULSE_SERVER", saved_.c_str(), 1);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

 private:
  std::string dir_, socket_, saved_;
  pid_t pid_ = -1;
  bool ready_ = false;
};
#endif

// Wine's driver reaches the server it found at its own start, whatever the environment says later.
constexpr const char* kServerFixedUnderWine =
    "Wine's PulseAudio driver connects once per process, to the server of the process's start, "
    "and lists its endpoints then: another server cannot be named later";

TEST(OpenDefault, NoDeviceWhenTheSystemHasNone) {
#ifdef _WIN32
  GTEST_SKIP() << kServerFixedUnderWine;
#else
  EmptyServer server;
  ASSERT_TRUE(server.ready());
  auto list = list_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list.value().empty());
  auto def = default_output_device();
  ASSERT_TRUE(def.ok()) << def.error();
  EXPECT_FALSE(def.value().has_value());
  auto out = open_default_output_stream();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), text::kNoDevice);
#endif
}

TEST(OpenDefault, NoServerIsABackendError) {
#ifdef _WIN32
  GTEST_SKIP() << kServerFixedUnderWine;
#else
  const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/brimtala/native", 1);
  auto out = open_default_output_stream();
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind(text::kBackendPrefix, 0), 0u) << out.error();
#endif
}

TEST(OpenOnDevice, VanishedDeviceIsReportedGone) {
  auto sink = ScratchSink::load(own({}));
  ASSERT_TRUE(sink.ok()) << sink.error();
  Device d = sink.value()->device();
  sink.value()->unload();
  auto out = open_output_stream(d);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), text::kDeviceGone);
  auto fixed = open_output_stream(d, StreamConfig{2, 48000, SampleFormat::F32});
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error(), text::kDeviceGone);
}

TEST(OpenOnDevice, FormatsTheMixCannotWriteAreRefused) {
  auto d = probe::find_output("Speakers");
  ASSERT_TRUE(d);
  for (SampleFormat f : {SampleFormat::I32, SampleFormat::F64, SampleFormat::U8}) {
    auto out = open_output_stream(*d, StreamConfig{2, 48000, f});
    ASSERT_FALSE(out.ok()) << sample_format_name(f);
    EXPECT_EQ(out.error(), text::kConfigNotSupported);
  }
}

// ---- what a sink plays

class MixFormat : public ::testing::TestWithParam<SampleFormat> {};

TEST_P(MixFormat, ToneComesOutAtItsLevelInEveryStreamFormat) {
  auto r = rig({}, StreamConfig{2, 48000, GetParam()});
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<SineSource>(2, 48000, 1000.0, 0.5));
  for (uint16_t ch = 0; ch < 2; ++ch) {
    auto x = r->steady(ch, 200, 0.95 * 0.5 / std::sqrt(2.0));
    EXPECT_NEAR(probe::tone_amplitude(x, 48000, 1000.0), 0.5, 0.005) << "channel " << ch;
    EXPECT_NEAR(probe::rms(x), 0.5 / std::sqrt(2.0), 0.005) << "no offset or noise";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, MixFormat,
                         ::testing::Values(SampleFormat::F32, SampleFormat::I16, SampleFormat::U16),
                         [](const auto& info) {
                           return std::string(sample_format_name(info.param));
                         });

struct VolumeCase {
  std::string name;
  double amplitude;
  float volume;
  double expected_tone;  // fundamental on the monitor
  double expected_peak;
};
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class Volume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Volume, ScalesTheSinkAndClampsTheMix) {
  const auto& c = GetParam();
  auto r = rig();
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.set_volume(c.volume);
  s.append(std::make_unique<SineSource>(2, 48000, 500.0, c.amplitude));
  // The clipped wave's RMS is above 0.8.
  const double window_rms = std::min(0.8, c.expected_peak * 0.95 / std::sqrt(2.0));
  auto x = r->steady(0, 200, window_rms);
  EXPECT_NEAR(probe::tone_amplitude(x, 48000, 500.0), c.expected_tone, 0.01);
  EXPECT_NEAR(probe::peak(x), c.expected_peak, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Volume,
    ::testing::Values(VolumeCase{"Unchanged", 0.4, 1.0f, 0.4, 0.4},
                      VolumeCase{"Half", 0.4, 0.5f, 0.2, 0.2},
                      VolumeCase{"Double", 0.4, 2.0f, 0.8, 0.8},
                      // 0.8 × 2 would be 1.6: the peaks are cut at full scale, not wrapped,
                      // so the fundamental of the flattened wave is still above full scale.
                      VolumeCase{"DoubleClipsAtFullScale", 0.8, 2.0f, 1.18, 1.0}),
    [](const auto& info) { return info.param.name; });

TEST(Sink, VolumeChangeAppliesToASoundAlreadyPlaying) {
  auto r = rig();
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.4));
  auto before = r->steady(0, 100, 0.95 * 0.4 / std::sqrt(2.0));
  EXPECT_NEAR(probe::tone_amplitude(before, 48000, 500.0), 0.4, 0.01);
  s.set_volume(0.25f);
  ASSERT_TRUE(eventually([&] {
    const size_t now = r->rec->frames();
    auto x = r->rec->channel(0, now > 4800 ? now - 4800 : 0, now);
    return std::fabs(probe::tone_amplitude(x, 48000, 500.0) - 0.1) < 0.01;
  }));
}

TEST(Sink, TwoSinksAreMixed) {
  auto r = rig();
  ASSERT_TRUE(r);
  Sink a = make_sink(r->out);
  Sink b = make_sink(r->out);
  a.append(std::make_unique<SineSource>(2, 48000, 440.0, 0.3));
  b.append(std::make_unique<SineSource>(2, 48000, 660.0, 0.2));
  // Wait until both are in, then measure both pitches in one stretch.
  ASSERT_TRUE(eventually([&] {
    const size_t now = r->rec->frames();
    auto x = r->rec->channel(1, now > 9600 ? now - 9600 : 0, now);
    return probe::tone_amplitude(x, 48000, 440.0) > 0.25 &&
           probe::tone_amplitude(x, 48000, 660.0) > 0.15;
  }));
  auto x = r->rec->wait_for_steady(1, r->rec->frames(), 9600, 96, 0.1);
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR(probe::tone_amplitude(*x, 48000, 440.0), 0.3, 0.01);
  EXPECT_NEAR(probe::tone_amplitude(*x, 48000, 660.0), 0.2, 0.01);
}

TEST(Sink, StopSilencesAtOnceAndReadsEmpty) {
  auto r = rig();
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));
  ASSERT_TRUE(r->onset());
  EXPECT_FALSE(s.empty());
  s.stop();
  EXPECT_TRUE(s.empty());
  ASSERT_TRUE(r->falls_silent());
  // Appending to a stopped sink plays nothing.
  s.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));
  EXPECT_TRUE(s.empty());
}

TEST(Sink, ReleasingAnUndetachedSinkStopsIt) {
  auto r = rig();
  ASSERT_TRUE(r);
  {
    Sink s = make_sink(r->out);
    s.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));
    ASSERT_TRUE(r->onset());
  }
  ASSERT_TRUE(r->falls_silent());
}

TEST(Sink, DetachedSinkPlaysItsSourceToTheEnd) {
  auto r = rig();
  ASSERT_TRUE(r);
  constexpr size_t kFrames = 14400;  // 300 ms
  {
    Sink s = make_sink(r->out);
    s.append(std::make_unique<LevelSource>(std::vector<double>{0.5, 0.5}, 48000, kFrames));
    s.detach();
  }
  ASSERT_TRUE(r->onset());
  r->rec->record_for(500);
  // Every frame of it, no more: a lost piece or a cut-off end shows here.
  EXPECT_EQ(r->frames_beyond(0, 0.25), kFrames);
  EXPECT_EQ(r->frames_beyond(1, 0.25), kFrames);
}

TEST(Sink, EmptyOnceEverySourceHasPlayedOut) {
  auto r = rig();
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  EXPECT_TRUE(s.empty()) << "a new sink has nothing to play";
  // 200 ms at one level, then 200 ms at another.
  s.append(std::make_unique<LevelSource>(std::vector<double>{0.3, 0.3}, 48000, 9600));
  s.append(std::make_unique<LevelSource>(std::vector<double>{0.6, 0.6}, 48000, 9600));
  EXPECT_FALSE(s.empty()) << "counted at once";
  ASSERT_TRUE(r->onset());
  ASSERT_TRUE(eventually([&] { return s.empty(); }));
  // Empty only once both have been handed to the device: all of both is heard by then,
  // the first before the second.
  const size_t at_empty = r->rec->frames();
  r->rec->record_for(100);
  auto x = r->rec->channel(0, 0, r->rec->frames());
  size_t low = 0, high = 0, last_low = 0, first_high = x.size();
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i] - 0.3f) < 0.01f) {
      ++low;
      last_low = i;
    } else if (std::fabs(x[i] - 0.6f) < 0.01f) {
      ++high;
      first_high = std::min(first_high, i);
    }
  }
  EXPECT_EQ(low, 9600u);
  EXPECT_EQ(high, 9600u);
  EXPECT_LT(last_low, first_high);
  EXPECT_LT(first_high, at_empty);
}

// A second sound on a running stream comes over the silence the stream queued, never over the
// end of a sound before it.
struct SecondSoundCase {
  const char* what;
  bool same_sink;      // appended behind the first while it plays
  bool after_silence;  // once the first has been heard and 150 ms of silence after it
};

void PrintTo(const SecondSoundCase& c, std::ostream* os) { *os << c.what; }

class SecondSound : public ::testing::TestWithParam<SecondSoundCase> {};

TEST_P(SecondSound, IsHeardWholeFromItsFirstSampleBehindTheFirst) {
  const SecondSoundCase& c = GetParam();
  auto r = rig();
  ASSERT_TRUE(r);
  constexpr size_t kFrames = 4800;  // 100 ms each, the first at 0.3, the second at 0.6
  Sink a = make_sink(r->out);
  a.append(std::make_unique<LevelSource>(std::vector<double>{0.3, 0.3}, 48000, kFrames));
  auto first = r->onset();
  ASSERT_TRUE(first.has_value());
  std::optional<Sink> b;
  if (c.same_sink) {
    a.append(std::make_unique<LevelSource>(std::vector<double>{0.6, 0.6}, 48000, kFrames));
  } else {
    // Handed to the device in full: its end is queued at the server, not yet heard.
    ASSERT_TRUE(eventually([&] { return a.empty(); }));
    if (c.after_silence) {
      ASSERT_TRUE(r->rec->wait_frames(*first + kFrames + 7200));
    }
    b.emplace(make_sink(r->out));
    b->append(std::make_unique<LevelSource>(std::vector<double>{0.6, 0.6}, 48000, kFrames));
  }
  auto second = r->rec->wait_for_sound(0.45f, *first);
  ASSERT_TRUE(second.has_value()) << "the second sound was not heard";
  ASSERT_TRUE(r->rec->wait_frames(*second + kFrames + 2400));
  const auto x = r->rec->channel(0, 0, r->rec->frames());
  EXPECT_EQ(probe::whole_in_order(x, kFrames, probe::kMayDrop), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SecondSound,
    ::testing::Values(SecondSoundCase{"BehindItInTheSameSink", true, false},
                      SecondSoundCase{"InAnotherSinkAsTheFirstEnds", false, false},
                      SecondSoundCase{"InAnotherSinkAfterASilence", false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Sink, SourcesWithNothingToPlayEndAtOnce) {
  auto r = rig();
  ASSERT_TRUE(r);
  struct Broken : Source {
    uint16_t channels() const override { return 0; }
    uint32_t sample_rate() const override { return 48000; }
    size_t read(std::span<int16_t>) override { return 0; }
  };
  Sink a = make_sink(r->out);
  a.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5, 1));  // a single frame
  a.append(std::make_unique<Broken>());
  Sink b = make_sink(r->out);
  b.append(std::make_unique<LevelSource>(std::vector<double>{0.1}, 48000, 1));
  ASSERT_TRUE(eventually([&] { return a.empty() && b.empty(); }));
}

struct RateCase {
  uint32_t source_rate, device_rate;
};
void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.source_rate << " Hz source on a " << c.device_rate << " Hz device";
}

class RateConversion : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateConversion, KeepsPitch) {
  const auto [src, dev] = GetParam();
  ScratchSink::Options o;
  o.rate = dev;
  auto r = rig(o);
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<SineSource>(2, src, 1000.0, 0.5));
  auto x = r->steady(0, 200, 0.95 * 0.5 / std::sqrt(2.0));
  EXPECT_NEAR(probe::frequency(x, dev), 1000.0, 1.0);
  EXPECT_NEAR(probe::tone_amplitude(x, dev, 1000.0), 0.5, 0.01);
}

TEST_P(RateConversion, KeepsDuration) {
  const auto [src, dev] = GetParam();
  ScratchSink::Options o;
  o.rate = dev;
  auto r = rig(o);
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<LevelSource>(std::vector<double>{0.5, 0.5}, src, src / 2));
  ASSERT_TRUE(r->onset());
  ASSERT_TRUE(eventually([&] { return s.empty(); }));
  r->rec->record_for(100);
  EXPECT_NEAR(static_cast<double>(r->frames_beyond(0, 0.25)), dev / 2.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateConversion,
                         ::testing::Values(RateCase{44100, 48000}, RateCase{48000, 44100},
                                           RateCase{22050, 48000}),
                         [](const auto& info) {
                           return std::to_string(info.param.source_rate) + "on" +
                                  std::to_string(info.param.device_rate);
                         });

struct LayoutCase {
  std::string name;
  std::vector<double> levels;  // per source channel
  uint16_t device_channels;
  std::vector<double> expected;  // per device channel
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, SourceChannelsLandWhereTheyShould) {
  const auto& c = GetParam();
  ScratchSink::Options o;
  o.channels = c.device_channels;
  auto r = rig(o);
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<LevelSource>(c.levels, 48000));
  auto onset = r->onset(0.01f);
  ASSERT_TRUE(onset);
  ASSERT_TRUE(r->rec->wait_frames(*onset + 9600));
  // Every sounding frame of every channel carries its level (a dropout is silence, not a level).
  auto all = r->rec->interleaved(*onset, *onset + 9600);
  for (size_t f = 0; f < all.size() / c.device_channels; ++f) {
    bool silent = true;
    for (uint16_t ch = 0; ch < c.device_channels; ++ch) {
      if (all[f * c.device_channels + ch] != 0.0f) silent = false;
    }
    if (silent) continue;
    for (uint16_t ch = 0; ch < c.device_channels; ++ch) {
      ASSERT_NEAR(all[f * c.device_channels + ch], c.expected[ch], 0.002)
          << "channel " << ch << " frame " << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Layout,
    ::testing::Values(LayoutCase{"MonoSourceOnStereoDevice", {0.5}, 2, {0.5, 0.5}},
                      LayoutCase{"StereoSourceOnMonoDevice", {0.6, 0.2}, 1, {0.4}},
                      LayoutCase{"StereoStaysApart", {0.6, -0.2}, 2, {0.6, -0.2}},
                      LayoutCase{"QuadSourceOnStereoDevice", {0.1, 0.2, 0.3, 0.4}, 2, {0.1, 0.2}}),
    [](const auto& info) { return info.param.name; });

// ---- stalls, errors, lifetime

// Blocks in every read(), then gives a short piece of a low constant level.
class BlockingSource : public Source {
 public:
  explicit BlockingSource(std::chrono::milliseconds each) : each_(each) {}
  uint16_t channels() const override { return 2; }
  uint32_t sample_rate() const override { return 48000; }
  size_t read(std::span<int16_t> out) override {
    blocked_ = true;
    std::this_thread::sleep_for(each_);
    blocked_ = false;
    reads_.fetch_add(1);
    const size_t n = std::min<size_t>(out.size(), 480 * 2);
    std::fill_n(out.begin(), n, int16_t{1000});
    return n;
  }
  std::atomic<bool> blocked_{false};
  std::atomic<int> reads_{0};

 private:
  std::chrono::milliseconds each_;
};

TEST(Sink, ABlockingSourceNeverStallsAnotherSink) {
  auto r = rig();
  ASSERT_TRUE(r);
  Sink steady = make_sink(r->out);
  steady.append(std::make_unique<SineSource>(2, 48000, 440.0, 0.3));
  ASSERT_TRUE(r->onset());
  Sink slow = make_sink(r->out);
  // Far longer than the ring ahead of the device: a sink that had to wait for it would fall
  // silent for most of each read.
  auto blocking = std::make_unique<BlockingSource>(1500ms);
  BlockingSource* b = blocking.get();
  slow.append(std::move(blocking));
  ASSERT_TRUE(eventually([&] { return b->reads_.load() >= 1 && b->blocked_.load(); }));
  const size_t from = r->rec->frames();
  // A sound started while the other sink's read() is blocked is heard before that read returns.
  const int reads_before = b->reads_.load();
  Sink late = make_sink(r->out);
  late.append(std::make_unique<SineSource>(2, 48000, 2000.0, 0.3));
  ASSERT_TRUE(eventually([&] {
    const size_t now = r->rec->frames();
    if (now < from + 960) return false;
    return probe::tone_amplitude(r->rec->channel(0, now - 960, now), 48000, 2000.0) > 0.2;
  }));
  EXPECT_EQ(b->reads_.load(), reads_before) << "the late sound waited for the blocked read";
  // Two seconds of the steady tone across more blocked reads: it never falls silent for longer
  // than a dropout of the server (those last milliseconds; a stall would last a second).
  const size_t end = r->rec->record_for(2000);
  auto x = r->rec->channel(0, from, end);
  EXPECT_LT(probe::longest_quiet_run(x, 96, 0.1), 48000u / 4);
  EXPECT_GE(b->reads_.load(), reads_before + 1);
}

TEST(OutputStream, UnpluggedDeviceWritesOneLineAndEmptiesItsSinks) {
  auto r = rig();
  ASSERT_TRUE(r);
  Sink s = make_sink(r->out);
  s.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));
  ASSERT_TRUE(r->onset());
  StderrCapture err;
  r->sink->unload();
  ASSERT_TRUE(eventually([&] { return s.empty(); }))
      << "a sink whose stream died can no longer play";
  std::this_thread::sleep_for(100ms);  // room for a wrong second line
  EXPECT_EQ(err.text(), std::string(text::kOutputStreamErrorPrefix) + text::kDeviceGone + "\n");
  // The stream object stays usable: new sinks are made and read as empty at once.
  auto again = Sink::create(r->out.handle());
  ASSERT_TRUE(again.ok());
  again.value().append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));
  EXPECT_TRUE(again.value().empty());
}

TEST(OutputStream, HandleOfAClosedStreamGivesNoDevice) {
  auto r = rig();
  ASSERT_TRUE(r);
  OutputStreamHandle h = r->out.handle();
  OutputStreamHandle copy = h;
  Sink playing = make_sink(r->out);
  playing.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));
  ASSERT_TRUE(Sink::create(copy).ok());
  r->out = OutputStream();  // releases the stream: every sound on it ends
  auto s = Sink::create(h);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), text::kNoDevice);
  EXPECT_TRUE(playing.empty());
  playing.append(std::make_unique<SineSource>(2, 48000, 500.0, 0.5));  // harmless
  EXPECT_TRUE(playing.empty());
  EXPECT_FALSE(Sink::create(OutputStreamHandle()).ok());
}

TEST(OutputStream, ManyShortSoundsAllFinish) {
  auto r = rig();
  ASSERT_TRUE(r);
  std::vector<Sink> sinks;
  for (int i = 0; i < 40; ++i) {
    Sink s = make_sink(r->out);
    s.set_volume(0.02f);
    s.append(std::make_unique<SineSource>(2, 48000, 300.0 + 10 * i, 0.5, 2400 + 100 * i));
    if (i % 2) {
      s.detach();  // half of them play on without a handle
    } else {
      sinks.push_back(std::move(s));
    }
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(sinks.begin(), sinks.end(), [](const Sink& s) { return s.empty(); });
  }));
  const size_t now = r->rec->record_for(300);
  EXPECT_EQ(probe::peak(r->rec->channel(0, now - 4800, now)), 0.0) << "every sound has ended";
}

}  // namespace
}  // namespace brimtala::audio
