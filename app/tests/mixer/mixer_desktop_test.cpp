// The mixer thread against the test desktop's PulseAudio: "CABLE Input" (cable_a, the first of
// the two sinks of that name) as the virtual device, "Sine source at 440 Hz" (amplitude 0.5) as
// the microphone, and what reaches the cable read back from its monitor, the first capture
// endpoint named "Monitor of CABLE Input".
//
// The sine source has a fixed latency of two seconds: it hands over two seconds of audio at
// once, of which the one-second queue keeps the newest second, and then nothing for two seconds.
// So the microphone is heard in the mix for one second out of two; a measure of the microphone
// waits for a fresh burst and looks at the part of the second that follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/stderr_capture.h"
#include "support/audio_probe.h"
#include "support/sound_server.h"
#include "mixer/mixer.h"
#include "mixer/clip.h"
#include "mixer/streams.h"

using namespace brimtala;
using namespace brimtala::mixer;
using namespace std::chrono_literals;
using test::eventually;

namespace {

const std::string kCable = "CABLE Input";
const std::string kMic = "Sine source at 440 Hz";
constexpr double kMicAmplitude = 0.5;
constexpr double kClipAmplitude = 0.4;

#ifdef _WIN32
// Wine lists the endpoints once per process: this file's own sink is listed before any test.
class ListAhead : public testing::Environment {
 public:
  void SetUp() override {
    Status s = probe::list_ahead({"Unplug Cable"});
    ASSERT_TRUE(s.ok()) << s.error();
  }
};
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#endif

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("BRIMTALA_MIXER_FIXTURES");
  return std::string(dir ? dir : ".") + "/" + name;
}

// What one monitor of a "CABLE Input" sink played, as mono frames at 48 kHz.
class CableMonitor {
 public:
  static constexpr unsigned kRate = 48000;
  // `which`: 0 for the monitor of the first sink of that name, 1 for the second.
  explicit CableMonitor(int which) {
    auto devices = audio::list_devices();
    if (!devices) {
      error_ = devices.error();
      return;
    }
    int seen = 0;
    for (const audio::Device& d : devices.value()) {
      auto n = d.name();
      std::optional<audio::Device> monitor = d;
      if (probe::endpoints_fixed_per_process()) {
        // Wine orders the monitors its own way: the sink's is found by ear.
        if (!d.supports_output() || !n || n.value() != "CABLE Input" || seen++ != which) continue;
        monitor = probe::monitor_by_ear(d, "Monitor of CABLE Input");
        if (!monitor) {
          error_ = "no monitor hears the sink";
          return;
        }
      } else {
        if (!d.supports_input() || !n || n.value() != "Monitor of CABLE Input") continue;
        if (seen++ != which) continue;
      }
      auto r = probe::Recorder::start(*monitor);
      if (!r) {
        error_ = r.error();
        return;
      }
      rec_ = std::move(r).value();
      return;
    }
    error_ = "no such monitor";
  }
  bool ok() const { return rec_ != nullptr; }
  const std::string& error() const { return error_; }
  size_t frames() const { return rec_->frames(); }
  std::optional<std::vector<float>> mono(size_t from, size_t count) const {
    if (!rec_->wait_frames(from + count, 10s)) return std::nullopt;
    std::vector<float> l = rec_->channel(0, from, from + count);
    const std::vector<float> r = rec_->channel(1, from, from + count);
    for (size_t k = 0; k < l.size(); ++k) l[k] = 0.5f * (l[k] + r[k]);
    return l;
  }
  static size_t ms(long ms) { return kRate * static_cast<size_t>(ms) / 1000; }

 private:
  std::unique_ptr<probe::Recorder> rec_;
  std::string error_;
};

double tone_level(std::span<const float> x, double hz) {
  return probe::tone_amplitude(x, CableMonitor::kRate, hz);
}

// A mixer thread over a state the test can look into.
class MixerUnderTest {
 public:
  MixerUnderTest() {
    auto [tx, rx] = sync::channel<MixerCommand>();
    tx_.emplace(std::move(tx));
    thread_ = std::thread(run_mixer, std::move(rx), shared);
  }
  ~MixerUnderTest() {
    tx_.reset();
    thread_.join();
  }

  Status configure(std::optional<std::string> mic, std::optional<std::string> virt) {
    auto [reply, answer] = sync::oneshot<Status>();
    send(Configure{std::move(mic), std::move(virt), std::move(reply)});
    return std::move(answer).recv().value();
  }
  Status play(const std::string& path, float volume = 1.0f) {
    auto [reply, answer] = sync::oneshot<Status>();
    send(PlayMixed{path, volume, std::move(reply)});
    return std::move(answer).recv().value();
  }
  Status play_test() {
    auto [reply, answer] = sync::oneshot<Status>();
    send(PlayTestMixed{std::move(reply)});
    return std::move(answer).recv().value();
  }
  void stop() { send(StopMixed{}); }
  void mic_gain(float g) { send(SetMicGain{g}); }

  template <class F>
  auto with_lock(F f) {
    std::lock_guard lock(shared->mutex);
    return f(*shared);
  }
  bool output_active() {
    return with_lock([](MixerShared& s) { return s.output_active; });
  }
  bool mic_ready() {
    return with_lock([](MixerShared& s) { return s.mic_ready; });
  }
  // Waits until a request sent now has been handled: the thread serves them in order.
  void settle() { (void)play_test(); }

  std::shared_ptr<MixerShared> shared = std::make_shared<MixerShared>();

 private:
  void send(MixerCommand c) { ASSERT_TRUE(tx_->send(std::move(c)).ok()); }
  std::optional<sync::Sender<MixerCommand>> tx_;
  std::thread thread_;
};

std::string error_of(const Status& s) { return s.ok() ? std::string("<success>") : s.error(); }

// The levels of the microphone tone and of a clip tone over `ms` of what the cable played,
// starting `after_ms` from now, so that what was asked before has reached the monitor. Each level
// is the median over 50 ms pieces (a whole number of periods of every tone used), so that a
// device underrun on a busy machine does not decide the figure.
struct Levels {
  double mic = -1;
  double clip = -1;
  double rms = -1;
};
Levels measure(const CableMonitor& rec, double clip_freq = 1000, long after_ms = 150,
               long ms = 500) {
  const size_t from = rec.frames() + CableMonitor::ms(after_ms);
  auto mono = rec.mono(from, CableMonitor::ms(ms));
  if (!mono) return {};
  const size_t piece = CableMonitor::ms(50);
  std::vector<double> mic, clip;
  for (size_t at = 0; at + piece <= mono->size(); at += piece) {
    const std::span<const float> p(mono->data() + at, piece);
    mic.push_back(tone_level(p, 440));
    clip.push_back(tone_level(p, clip_freq));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(mic), median(clip), probe::rms(*mono)};
}

// As measure(), in the second of microphone audio that follows its next burst.
Levels measure_with_mic(MixerUnderTest& m, const CableMonitor& rec, double clip_freq = 1000) {
  // PipeWire's test microphone and the fed one of the Windows run are steady: there is no burst
  // to wait for.
  if (probe::steady_microphone()) return measure(rec, clip_freq);
  const bool burst = eventually(
      [&] {
        return m.with_lock([](MixerShared& s) { return s.mic_fifo.size(); }) >= 2u * 48000 * 8 / 10;
      },
      10s);
  if (!burst) return {};
  return measure(rec, clip_freq, 80, 400);
}

class MixerDesktop : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRIMTALA_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/test-desktop";
    ASSERT_TRUE(std::filesystem::exists(fixture("clip_1k.wav"))) << "fixtures missing";
  }
};

}  // namespace

TEST_F(MixerDesktop, MicrophoneAndClipReachTheFirstCableInProportion) {
  CableMonitor cable(0);
  CableMonitor other(1);
  ASSERT_TRUE(cable.ok()) << cable.error();
  ASSERT_TRUE(other.ok()) << other.error();
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(kMic, kCable).ok());
  EXPECT_TRUE(m.output_active());
  EXPECT_TRUE(m.mic_ready());

  Levels alone = measure_with_mic(m, cable);
  EXPECT_NEAR(alone.mic, kMicAmplitude, 0.05);
  EXPECT_LT(alone.clip, 0.01);

  m.mic_gain(0.5f);
  ASSERT_TRUE(m.play(fixture("clip_1k.wav"), 0.5f).ok());
  Levels mixed = measure_with_mic(m, cable);
  EXPECT_NEAR(mixed.mic, 0.5 * kMicAmplitude, 0.025);
  EXPECT_NEAR(mixed.clip, 0.5 * kClipAmplitude, 0.02);

  m.mic_gain(1.5f);
  ASSERT_TRUE(m.play(fixture("clip_1k.wav"), 0.25f).ok());
  Levels louder = measure_with_mic(m, cable);
  EXPECT_NEAR(louder.mic, 1.5 * kMicAmplitude, 0.075) << "gains above 1 are not clamped";
  EXPECT_NEAR(louder.clip, 0.25 * kClipAmplitude, 0.01);

  m.stop();
  Levels stopped = measure_with_mic(m, cable);
  EXPECT_NEAR(stopped.mic, 1.5 * kMicAmplitude, 0.075) << "the microphone keeps flowing";
  EXPECT_LT(stopped.clip, 0.005);

  // The second sink of the same name is never opened.
  auto second = other.mono(0, other.frames());
  ASSERT_TRUE(second);
  ASSERT_GT(second->size(), CableMonitor::ms(1000));
  EXPECT_LT(probe::rms(*second), 1e-4);
}

TEST_F(MixerDesktop, ConfigureWithoutNamesSilencesTheCable) {
  CableMonitor cable(0);
  ASSERT_TRUE(cable.ok()) << cable.error();
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(kMic, kCable).ok());
  ASSERT_TRUE(m.play(fixture("clip_1k.wav")).ok());
  Levels on = measure_with_mic(m, cable);
  EXPECT_GT(on.mic, 0.4);
  EXPECT_GT(on.clip, 0.3);

  ASSERT_TRUE(m.configure(std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(m.output_active());
  EXPECT_FALSE(m.mic_ready());
  Levels off = measure(cable);
  EXPECT_LT(off.rms, 1e-4);
  EXPECT_EQ(error_of(m.play(fixture("clip_1k.wav"))), text::kVirtualNotConfiguredPlay);
}

// What played before belongs to the old choice: a Configure, even one without names, ends it.
TEST_F(MixerDesktop, ReconfigureEndsTheClip) {
  CableMonitor cable(0);
  ASSERT_TRUE(cable.ok()) << cable.error();
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(std::nullopt, kCable).ok());
  ASSERT_TRUE(m.play(fixture("two_tones.wav")).ok());
  ASSERT_TRUE(eventually([&] { return m.with_lock([](MixerShared& s) { return s.clip_pos; }) > 0; }));
  ASSERT_TRUE(m.configure(std::nullopt, std::nullopt).ok());
  m.with_lock([](MixerShared& s) { EXPECT_EQ(s.clip.capacity(), 0u) << "the clip is still held"; });
  ASSERT_TRUE(m.configure(std::nullopt, kCable).ok());
  Levels after = measure(cable, 1500);
  EXPECT_LT(after.clip, 0.01) << "the rest of the old clip plays on the new configuration";
  EXPECT_LT(measure(cable, 1000).clip, 0.01) << "the old clip started over";
}

struct NotFoundCase {
  const char* name;
  std::optional<std::string> mic;
  std::optional<std::string> virt;
  std::string answer;
  bool output_open_after;
};
void PrintTo(const NotFoundCase& c, std::ostream* os) { *os << c.name; }

class MixerNotFound : public MixerDesktop, public testing::WithParamInterface<NotFoundCase> {};

TEST_P(MixerNotFound, AnswersWithTheHalfThatFailed) {
  const NotFoundCase& c = GetParam();
  MixerUnderTest m;
  EXPECT_EQ(error_of(m.configure(c.mic, c.virt)), c.answer);
  EXPECT_EQ(m.output_active(), c.output_open_after);
  EXPECT_FALSE(m.mic_ready());
}

INSTANTIATE_TEST_SUITE_P(
    Names, MixerNotFound,
    testing::Values(
        NotFoundCase{"CaptureDeviceAsVirtual", std::nullopt, "Monitor of CABLE Input",
                     "Виртуальное устройство 'Monitor of CABLE Input' не найдено", false},
        NotFoundCase{"VirtualLetterCase", std::nullopt, "cable input",
                     "Виртуальное устройство 'cable input' не найдено", false},
        NotFoundCase{"VirtualTrailingSpace", std::nullopt, "CABLE Input ",
                     "Виртуальное устройство 'CABLE Input ' не найдено", false},
        NotFoundCase{"VirtualEmptyName", std::nullopt, "",
                     "Виртуальное устройство '' не найдено", false},
        NotFoundCase{"MissingVirtualOpensNoMicrophone", "Sine source at 440 Hz", "Nowhere",
                     "Виртуальное устройство 'Nowhere' не найдено", false},
        NotFoundCase{"PlaybackDeviceAsMicrophone", "Speakers", "CABLE Input",
                     "Микрофон 'Speakers' не найден", true},
        NotFoundCase{"MicrophoneLetterCase", "sine source at 440 Hz", std::nullopt,
                     "Микрофон 'sine source at 440 Hz' не найден", false},
        NotFoundCase{"MicrophoneTrailingSpace", "Sine source at 440 Hz ", std::nullopt,
                     "Микрофон 'Sine source at 440 Hz ' не найден", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A microphone and a virtual device of 24 or 32 bits: the mix runs in float through them, and
// both the microphone and the clip arrive at their levels.
class MixerWiderFormats : public MixerDesktop, public testing::WithParamInterface<const char*> {};

TEST_P(MixerWiderFormats, MixThroughThem) {
  if (probe::endpoints_fixed_per_process()) {
    GTEST_SKIP() << "Wine's shared-mode mix format is always float32: no device of these formats";
  }
  auto mic_sink = probe::ScratchSink::load({.description = {}, .format = GetParam()});
  ASSERT_TRUE(mic_sink.ok()) << mic_sink.error();
  auto virt = probe::ScratchSink::load({.description = {}, .format = GetParam()});
  ASSERT_TRUE(virt.ok()) << virt.error();
  // The microphone hears a steady 440 Hz tone of amplitude 0.5 played into its sink.
  auto phase = std::make_shared<uint64_t>(0);
  auto tone = audio::build_output_stream(
      mic_sink.value()->device(), audio::StreamRequest{2, 48000, 20},
      std::function<void(std::span<float>)>([phase](std::span<float> out) {
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
          const double t = static_cast<double>((*phase)++) / 48000;
          out[i] = out[i + 1] =
              static_cast<float>(kMicAmplitude * std::sin(2 * std::numbers::pi * 440.0 * t));
        }
      }),
      nullptr);
  ASSERT_TRUE(tone.ok()) << tone.error();
  ASSERT_TRUE(tone.value().play().ok());
  auto rec = probe::Recorder::start(virt.value()->monitor());
  ASSERT_TRUE(rec.ok()) << rec.error();

  MixerUnderTest m;
  ASSERT_TRUE(
      m.configure(mic_sink.value()->monitor_description(), virt.value()->description()).ok());
  ASSERT_TRUE(m.play(fixture("clip_1k.wav")).ok());
  const size_t from = rec.value()->frames() + CableMonitor::ms(150);
  ASSERT_TRUE(rec.value()->wait_frames(from + CableMonitor::ms(500)));
  const std::vector<float> x = rec.value()->channel(0, from, from + CableMonitor::ms(500));
  std::vector<double> mic, clip;
  const size_t piece = CableMonitor::ms(50);
  for (size_t at = 0; at + piece <= x.size(); at += piece) {
    const std::span<const float> p(x.data() + at, piece);
    mic.push_back(tone_level(p, 440));
    clip.push_back(tone_level(p, 1000));
  }
  std::sort(mic.begin(), mic.end());
  std::sort(clip.begin(), clip.end());
  EXPECT_NEAR(mic[mic.size() / 2], kMicAmplitude, 0.03);
  EXPECT_NEAR(clip[clip.size() / 2], kClipAmplitude, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Formats, MixerWiderFormats, testing::Values("s24le", "s32le"),
                         [](const auto& info) { return std::string(info.param); });

struct StateCase {
  const char* name;
  std::optional<std::string> mic;
  std::optional<std::string> virt;
  bool output_active;
  bool mic_ready;
  std::string play_answer;  // "<success>" for success
  std::string test_answer;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class MixerStates : public MixerDesktop, public testing::WithParamInterface<StateCase> {};

TEST_P(MixerStates, PlayRequestsAnswerByWhatIsOpen) {
  const StateCase& c = GetParam();
  MixerUnderTest m;
  if (c.mic || c.virt) {
    ASSERT_TRUE(m.configure(c.mic, c.virt).ok());
  }
  EXPECT_EQ(m.output_active(), c.output_active);
  EXPECT_EQ(m.mic_ready(), c.mic_ready);
  // A path that does not exist still gets the not-configured answer: the flag comes first.
  const std::string path = c.output_active ? fixture("clip_1k.wav") : "/nonexistent/x.mp3";
  EXPECT_EQ(error_of(m.play(path)), c.play_answer);
  EXPECT_EQ(error_of(m.play_test()), c.test_answer);
}

INSTANTIATE_TEST_SUITE_P(
    States, MixerStates,
    testing::Values(
        StateCase{"NothingConfigured", std::nullopt, std::nullopt, false, false,
                  text::kVirtualNotConfiguredPlay, text::kVirtualNotConfigured},
        StateCase{"MicrophoneOnly", "Sine source at 440 Hz", std::nullopt, false, true,
                  text::kVirtualNotConfiguredPlay, text::kVirtualNotConfigured},
        StateCase{"VirtualOnly", std::nullopt, "CABLE Input", true, false, "<success>",
                  text::kMicNotConfigured},
        StateCase{"Both", "Sine source at 440 Hz", "CABLE Input", true, true, "<success>",
                  "<success>"},
        StateCase{"CableMonitorAsMicrophone", "Monitor of CABLE Input", "CABLE Input", true, true,
                  "<success>", "<success>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerDesktop, MicrophoneOnlyCollectsAtMostOneSecond) {
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(kMic, std::nullopt).ok());
  EXPECT_EQ(m.with_lock([](MixerShared& s) { return s.mic_rate; }), 48000u);
  ASSERT_TRUE(eventually([&] {
    return m.with_lock([](MixerShared& s) { return s.mic_fifo.size(); }) == 96000u;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m.with_lock([](MixerShared& s) { return s.mic_fifo.size(); }), 96000u);
}

TEST_F(MixerDesktop, ClipsTakeTheMixForm) {
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(std::nullopt, kCable).ok());

  ASSERT_TRUE(m.play(fixture("clip_1k_mono_44k.wav"), 1.5f).ok());
  m.with_lock([](MixerShared& s) {
    EXPECT_EQ(s.clip.size(), 2u * 96000) << "two seconds at 48 kHz";
    EXPECT_EQ(s.clip_gain, 1.5f);
    bool sides_equal = true;
    float peak = 0;
    for (size_t k = 0; k + 1 < s.clip.size(); k += 2) {
      sides_equal = sides_equal && s.clip[k] == s.clip[k + 1];
      peak = std::max(peak, std::abs(s.clip[k]));
    }
    EXPECT_TRUE(sides_equal);
    EXPECT_NEAR(peak, kClipAmplitude, 0.01);
    const std::span<const float> clip(s.clip);
    std::vector<float> left;
    for (size_t k = 0; k < clip.size(); k += 2) left.push_back(clip[k]);
    EXPECT_NEAR(tone_level(left, 1000), kClipAmplitude, 0.01) << "the pitch is kept";
  });

  ASSERT_TRUE(m.play(fixture("clip_1k.wav"), -1.0f).ok());
  EXPECT_EQ(m.with_lock([](MixerShared& s) { return s.clip_gain; }), -1.0f);
  EXPECT_EQ(m.with_lock([](MixerShared& s) { return s.clip.size(); }), 2u * 6 * 48000);
}

TEST_F(MixerDesktop, FailedPlayLeavesTheCurrentClip) {
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(std::nullopt, kCable).ok());
  ASSERT_TRUE(m.play(fixture("clip_1k.wav"), 0.7f).ok());
#ifdef _WIN32
  // The system's own text for its code: the folder is missing as well.
  const std::string missing = error_of(m.play("/nonexistent/sound.mp3"));
  EXPECT_EQ(missing.rfind("Не удалось открыть файл: ", 0), 0u) << missing;
  EXPECT_TRUE(missing.ends_with(" (os error 3)")) << missing;
#else
  EXPECT_EQ(error_of(m.play("/nonexistent/sound.mp3")),
            "Не удалось открыть файл: No such file or directory (os error 2)");
#endif
  EXPECT_EQ(error_of(m.play(fixture("not_audio.bin"))),
            "Не удалось декодировать аудио: Unrecognized format");
  m.with_lock([](MixerShared& s) {
    EXPECT_EQ(s.clip.size(), 2u * 6 * 48000);
    EXPECT_EQ(s.clip_gain, 0.7f);
  });
  m.stop();
  m.settle();
  m.with_lock([](MixerShared& s) { EXPECT_EQ(s.clip_pos, s.clip.size()); });
}

// A clip is ten minutes of 48 kHz stereo at most, 230 MB: once over it must not stay held until
// the next one replaces it.
struct ClipEndCase {
  const char* what;
  bool stop;  // else it plays out
};
void PrintTo(const ClipEndCase& c, std::ostream* os) { *os << c.what; }

class MixerClipEnd : public MixerDesktop, public testing::WithParamInterface<ClipEndCase> {};

TEST_P(MixerClipEnd, ClipMemoryIsLetGoOnceOver) {
  const ClipEndCase& c = GetParam();
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(std::nullopt, kCable).ok());
  ASSERT_TRUE(m.play(fixture("clip_1k_mono_44k.wav")).ok());
  auto held = [&] { return m.with_lock([](MixerShared& s) { return s.clip.capacity(); }); };
  ASSERT_GE(held(), 2u * 96000) << "two seconds at 48 kHz";
  if (c.stop) {
    m.stop();
    m.settle();
    EXPECT_EQ(held(), 0u) << "a stopped clip is still held";
  } else {
    EXPECT_TRUE(eventually([&] { return held() == 0; }, 10s)) << "a played-out clip is still held";
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, MixerClipEnd,
                         testing::Values(ClipEndCase{"PlayedOut", false},
                                         ClipEndCase{"Stopped", true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(MixerDesktop, TestSoundIsInstalledAtUnitGain) {
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(kMic, kCable).ok());
  ASSERT_TRUE(m.play(fixture("clip_1k.wav"), 0.3f).ok());
  ASSERT_TRUE(m.play_test().ok());
  m.with_lock([](MixerShared& s) {
    EXPECT_EQ(s.clip_gain, 1.0f);
    // About 1.25 s of sound, stereo at 48 kHz.
    EXPECT_GT(s.clip.size(), 2u * 48000);
    EXPECT_LT(s.clip.size(), 2u * 48000 * 3 / 2);
  });
}

TEST_F(MixerDesktop, LongFileGivesTenMinutesAndOneLine) {
  MixerUnderTest m;
  ASSERT_TRUE(m.configure(std::nullopt, kCable).ok());
  test::StderrCapture err;
  ASSERT_TRUE(m.play(fixture("long_10min.wav")).ok());
  EXPECT_EQ(m.with_lock([](MixerShared& s) { return s.clip.size(); }),
            2u * 48000 * kMaxClipSeconds);
  const std::string line = err.text();
  EXPECT_NE(line.find("10 минут"), std::string::npos) << line;
  EXPECT_NE(line.find("long_10min.wav"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;

  // A clip shorter than the limit says nothing.
  test::StderrCapture quiet;
  ASSERT_TRUE(m.play(fixture("clip_1k.wav")).ok());
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(MixerDesktop, UnpluggedVirtualDeviceWritesOneLineLetsTheClipGoAndRefusesPlays) {
  auto sink = probe::ScratchSink::load({.description = "Unplug Cable"});
  ASSERT_TRUE(sink) << sink.error();

  MixerUnderTest m;
  ASSERT_TRUE(m.configure(kMic, "Unplug Cable").ok());
  ASSERT_TRUE(m.play(fixture("clip_1k.wav")).ok());
  test::StderrCapture err;
  sink.value()->unload();
  const std::string gone =
      "Ошибка потока микширования: The requested device is no longer available. For example, "
      "it has been unplugged.";
  EXPECT_TRUE(err.wait_for(gone + "\n", 10s)) << err.text();
  // The mixer thread has taken the loss in once the clip is gone.
  EXPECT_TRUE(eventually(
      [&] { return m.with_lock([](MixerShared& s) { return s.clip.capacity() == 0; }); }, 10s))
      << "the clip of a dead output is still held";
  EXPECT_FALSE(m.output_active());
  EXPECT_EQ(error_of(m.play(fixture("clip_1k.wav"))), gone);
  EXPECT_EQ(error_of(m.play_test()), gone);
  EXPECT_EQ(err.text(), gone + "\n") << "one line for the loss";
}
