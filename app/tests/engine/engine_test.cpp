// The engine thread on the test desktop's real sound server: what it answers, what it emits, and
// what each device's monitor hears.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_state.h"
#include "engine_harness.h"
#include "monitor_recorder.h"
#include "platform/audio/playback.h"
#include "support/eventually.h"

namespace brimtala::test {
namespace {

using namespace std::chrono;

constexpr double kSoundRms = 0.02;      // louder than this is sound
constexpr double kSilenceRms = 0.01;    // quieter than this is silence
constexpr double kToneAmplitude = 0.2;  // of the engine's own fixtures
constexpr auto kWait = 5000ms;          // generous: nothing here should take long

// Names of this process's own sinks: a test that crashed may leave its sinks behind, and a later
// run must not find those.
std::string own_device(const char* what) {
  return std::string(what) + " " + std::to_string(::getpid());
}

// A 48 kHz sink of the test's own, so that no other sound reaches its monitor.
const std::string kLevelDevice = own_device("Engine Level");

#ifdef _WIN32
// Wine lists the endpoints once per process: this file's own sink is listed before any test.
class ListAhead : public testing::Environment {
 public:
  void SetUp() override {
    Status s = probe::list_ahead({kLevelDevice});
    ASSERT_TRUE(s.ok()) << s.error();
  }
};
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#endif

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// Test names and printed parameters from each case's `what`.
std::string identifier(std::string_view text) {
  std::string out;
  bool upper = true;
  for (char ch : text) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) {
      upper = true;
      continue;
    }
    out += upper && ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
    upper = false;
  }
  return out;
}
struct ByWhat {
  template <class P>
  std::string operator()(const testing::TestParamInfo<P>& info) const {
    return identifier(info.param.what);
  }
};

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    auto sink = probe::ScratchSink::load({.description = kLevelDevice});
    ASSERT_TRUE(sink.ok()) << sink.error();
    level_sink_ = std::move(sink).value();
  }

  // Records the monitor of the `n`th sink of that description, and checks that it runs.
  std::unique_ptr<MonitorRecorder> record(const std::string& description, unsigned rate = 48000,
                                          size_t n = 0) {
    auto r = std::make_unique<MonitorRecorder>(description, rate, n);
    EXPECT_TRUE(r->ok()) << r->error();
    return r;
  }

  // The sound-finished events emitted so far, as their payloads.
  std::vector<nlohmann::json> finished() {
    std::vector<nlohmann::json> out;
    for (const auto& e : engine_.emitter().events()) {
      EXPECT_EQ(e.name, "sound-finished");
      out.push_back(e.payload);
    }
    return out;
  }

  // Declared first: the engine, and its stream on this sink, go before the sink does.
  std::unique_ptr<probe::ScratchSink> level_sink_;
  EngineUnderTest engine_;
};

// --- levels -------------------------------------------------------------------------------

struct LevelCase {
  const char* what;
  std::optional<float> master;  // a SetMaster before the Play
  float volume;
  double factor;  // what the monitor should hear, relative to the file
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.what; }

class EngineLevel : public EngineTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(EngineLevel, SinkPlaysAtVolumeTimesMasterClamped) {
  const auto& c = GetParam();
  auto mon = record(kLevelDevice);
  if (c.master) engine_.set_master(*c.master);
  size_t before = mon->frames();
  auto id = engine_.play(engine_fixture("level_1k.wav"), kLevelDevice, c.volume);
  ASSERT_TRUE(id.ok()) << id.error();
  if (c.factor == 0.0) {
    // Muted: nothing reaches the device while the file plays.
    size_t from = mon->frames() + mon->ms_to_frames(200ms);
    auto level = mon->level_at(from, 500ms, 1000, kWait);
    ASSERT_TRUE(level);
    EXPECT_LT(*level, 0.005) << c.what;
    return;
  }
  auto onset = mon->wait_for_sound(before, kSoundRms / 4, kWait);
  ASSERT_TRUE(onset) << c.what << ": nothing played";
  auto level = mon->level_at(*onset + mon->ms_to_frames(100ms), 300ms, 1000, kWait);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, kToneAmplitude * c.factor, 0.05 * kToneAmplitude * c.factor) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, EngineLevel,
    testing::Values(LevelCase{"volume 1 at the initial master 0.8", std::nullopt, 1.0f, 0.8},
                    LevelCase{"volume 0.5 at 0.8", std::nullopt, 0.5f, 0.4},
                    LevelCase{"3.0 x 0.8 is held at 2.0", std::nullopt, 3.0f, 2.0},
                    LevelCase{"master 2.0 is held at 1.5", 2.0f, 1.0f, 1.5},
                    LevelCase{"master -1 is held at 0", -1.0f, 1.0f, 0.0},
                    LevelCase{"negative volume is held at 0", std::nullopt, -0.5f, 0.0}),
    ByWhat{});

// Waits until the tone's level settles near `want`; gives the last level seen.
double wait_for_level(const MonitorRecorder& mon, double freq, double want) {
  double last = -1;
  auto until = steady_clock::now() + kWait;
  while (steady_clock::now() < until) {
    size_t end = mon.frames();
    size_t len = mon.ms_to_frames(50ms);
    if (end > len) {
      auto s = mon.samples(end - len, end);
      last = tone_level(s, freq, mon.rate());
      if (std::abs(last - want) < 0.05 * want) return last;
    }
    std::this_thread::sleep_for(10ms);
  }
  return last;
}

// The unclamped instance volume is kept, so a lower master brings a held sound back under 2.0.
TEST_F(EngineTest, VolumeChangesApplyToThePlayingSound) {
  auto mon = record(kLevelDevice);
  auto id = engine_.play(engine_fixture("level_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  struct Step {
    const char* what;
    std::optional<float> volume, master;
    double factor;
  };
  const Step steps[] = {
      {"start at 1.0 x 0.8", std::nullopt, std::nullopt, 0.8},
      {"SetVolume 3.0 with master 0.8", 3.0f, std::nullopt, 2.0},
      {"then SetMaster 0.5", std::nullopt, 0.5f, 1.5},
      {"then SetMaster 0.25", std::nullopt, 0.25f, 0.75},
      {"then SetVolume 0.5", 0.5f, std::nullopt, 0.125},
  };
  for (const auto& s : steps) {
    if (s.volume) engine_.set_volume(id.value(), *s.volume);
    if (s.master) engine_.set_master(*s.master);
    double want = kToneAmplitude * s.factor;
    EXPECT_NEAR(wait_for_level(*mon, 1000, want), want, 0.05 * want) << s.what;
  }
}

TEST_F(EngineTest, UnknownIdsChangeNothing) {
  auto mon = record(kLevelDevice);
  auto id = engine_.play(engine_fixture("level_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(mon->wait_for_sound(0, kSoundRms, kWait));
  engine_.set_volume("00000000-0000-4000-8000-000000000000", 0.0f);
  engine_.stop("not an id");
  engine_.settle();
  size_t from = mon->frames() + mon->ms_to_frames(50ms);
  auto level = mon->level_at(from, 200ms, 1000, kWait);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, kToneAmplitude * 0.8, 0.05 * kToneAmplitude * 0.8);
  EXPECT_TRUE(finished().empty());
}

// The test sound as the monitor heard it, from its first sample to the silence after it.
std::vector<float> hear_test_sound(EngineUnderTest& engine, MonitorRecorder& mon) {
  size_t before = mon.frames();
  auto r = engine.play_test(kLevelDevice);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  auto onset = mon.wait_for_sample(before, 0.002f, kWait);
  if (!onset) return {};
  auto end = mon.wait_for_silence(*onset, 0.0005, 200ms, kWait);
  if (!end) return {};
  return mon.samples(*onset, *end);
}

TEST_F(EngineTest, TestSoundPlaysAtTheMasterVolume) {
  auto mon = record(kLevelDevice);
  engine_.set_master(0.4f);
  auto quiet = hear_test_sound(engine_, *mon);
  engine_.set_master(0.8f);
  auto loud = hear_test_sound(engine_, *mon);
  // The louder copy is twice the quieter, compared by the loudest 20 ms of each: that needs no
  // alignment of the two, and, unlike a share of all windows, does not depend on how long each
  // copy is heard (the louder one's tail stays above the silence threshold longer) or on the
  // dropouts a loaded machine puts in (Wine's driver more than a sound server), since windows
  // with a dropout in them are left out.
  auto loudness = [&](const std::vector<float>& x) {
    const size_t window = mon->ms_to_frames(20ms);
    const size_t step = mon->ms_to_frames(2ms);
    const size_t dropout = mon->ms_to_frames(1ms);  // of exact silence, which a tone never has
    std::vector<size_t> dropped(x.size() + 1, 0);   // samples inside dropouts before each frame
    for (size_t i = 0, run = 0; i <= x.size(); ++i) {
      if (i < x.size() && x[i] == 0.0f) {
        ++run;
        continue;
      }
      if (run >= dropout) std::fill(dropped.begin() + i - run + 1, dropped.begin() + i + 1, 1);
      run = 0;
    }
    for (size_t i = 1; i <= x.size(); ++i) dropped[i] += dropped[i - 1];
    double best = 0.0;
    for (size_t at = 0; at + window <= x.size(); at += step) {
      if (dropped[at + window] != dropped[at]) continue;
      best = std::max(best, rms(std::span(x).subspan(at, window)));
    }
    return best;
  };
  double q = loudness(quiet), l = loudness(loud);
  ASSERT_GT(q, 0.0) << "the test sound was not heard";
  EXPECT_NEAR(l / q, 2.0, 0.1);
  engine_.settle();
  EXPECT_TRUE(finished().empty()) << "the test sound is not tracked";
}

// --- stopping -----------------------------------------------------------------------------

struct CutCase {
  const char* what;
  std::optional<std::string> second_device;  // where the second Play goes
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

class EngineCut : public EngineTest, public testing::WithParamInterface<CutCase> {};

TEST_P(EngineCut, SecondPlayCutsTheFirstWithoutAnEvent) {
  const auto& c = GetParam();
  auto mon = record(kLevelDevice);
  auto first = engine_.play(engine_fixture("long_600.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(mon->wait_for_sound(0, kSoundRms, kWait));

  size_t cut = mon->frames();
  auto second = engine_.play(engine_fixture("level_1k.wav"), c.second_device, 1.0f);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(first.value(), second.value());

  // Within a short while the 600 Hz tone is gone, whatever plays elsewhere. The fixture outlasts
  // the wait, so only a cut ends it in time.
  double last600 = 1;
  auto until = steady_clock::now() + kWait;
  while (steady_clock::now() < until) {
    size_t end = mon->frames();
    size_t len = mon->ms_to_frames(50ms);
    if (end > cut + len) {
      last600 = tone_level(mon->samples(end - len, end), 600, mon->rate());
      if (last600 < 0.005) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(last600, 0.005) << c.what << ": the first sound plays on";
  engine_.stop_all();
  engine_.settle();
  EXPECT_TRUE(finished().empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Devices, EngineCut,
                         testing::Values(CutCase{"same device", kLevelDevice},
                                         CutCase{"another device", "Headphones"},
                                         CutCase{"the default device", std::nullopt}),
                         ByWhat{});

enum class Ending { Stop, StopAll, PlayMissingFile, PlayUnknownDevice };

struct EndCase {
  const char* what;
  Ending how;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class EngineEnding : public EngineTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EngineEnding, StoppedSoundFallsSilentAndSendsNoEvent) {
  const auto& c = GetParam();
  auto mon = record(kLevelDevice);
  auto id = engine_.play(engine_fixture("level_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  auto onset = mon->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset);
  switch (c.how) {
    case Ending::Stop:
      engine_.stop(id.value());
      break;
    case Ending::StopAll:
      engine_.stop_all();
      break;
    case Ending::PlayMissingFile:
      EXPECT_FALSE(engine_.play("/nonexistent/sound.mp3", kLevelDevice).ok());
      break;
    case Ending::PlayUnknownDevice:
      EXPECT_FALSE(engine_.play(engine_fixture("level_1k.wav"), "No Such Device").ok());
      break;
  }
  auto silent = mon->wait_for_silence(*onset, kSilenceRms, 300ms, kWait);
  ASSERT_TRUE(silent) << c.what << ": still playing";
  // Well before its 4 s end.
  EXPECT_LT(*silent - *onset, mon->ms_to_frames(3000ms)) << c.what;
  engine_.settle();
  EXPECT_TRUE(finished().empty()) << c.what;
  // The id names nothing any more: a volume change does not bring it back.
  engine_.set_volume(id.value(), 1.0f);
  engine_.settle();
  auto level = mon->level_at(mon->frames(), 200ms, 1000, kWait);
  ASSERT_TRUE(level);
  EXPECT_LT(*level, 0.005) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EngineEnding,
    testing::Values(EndCase{"Stop", Ending::Stop}, EndCase{"StopAll", Ending::StopAll},
                    EndCase{"a Play of a missing file", Ending::PlayMissingFile},
                    EndCase{"a Play on an unknown device", Ending::PlayUnknownDevice}),
    ByWhat{});

struct SurviveCase {
  const char* what;
  bool by_play;  // else StopAll
};
void PrintTo(const SurviveCase& c, std::ostream* os) { *os << c.what; }

class EngineTestSound : public EngineTest, public testing::WithParamInterface<SurviveCase> {};

TEST_P(EngineTestSound, PlaysOnWhenTheTrackedSoundStops) {
  const auto& c = GetParam();
  auto mon = record(kLevelDevice);
  auto id = engine_.play(engine_fixture("long_600.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(mon->wait_for_sound(0, kSoundRms, kWait));
  auto test = engine_.play_test(kLevelDevice);
  ASSERT_TRUE(test.ok()) << test.error();
  size_t at = mon->frames();
  if (c.by_play) {
    // A Play somewhere else: it stops the tracked sound only.
    ASSERT_TRUE(engine_.play(engine_fixture("short_1k.wav"), "Headphones").ok());
  } else {
    engine_.stop_all();
  }
  // The 600 Hz tone goes; the chime is still heard after it.
  bool chime_alone = false;
  auto until = steady_clock::now() + kWait;
  while (!chime_alone && steady_clock::now() < until) {
    size_t end = mon->frames();
    size_t len = mon->ms_to_frames(30ms);
    if (end > at + len) {
      auto s = mon->samples(end - len, end);
      chime_alone = tone_level(s, 600, mon->rate()) < 0.005 && rms(s) > 0.005;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(chime_alone) << c.what;
  ASSERT_TRUE(mon->wait_for_silence(at, 0.0005, 200ms, kWait)) << "the chime does not end";
  engine_.settle();
  for (const auto& p : finished()) EXPECT_NE(p, nlohmann::json(id.value())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineTestSound,
                         testing::Values(SurviveCase{"StopAll", false}, SurviveCase{"Play", true}),
                         ByWhat{});

// --- sound-finished -----------------------------------------------------------------------

TEST_F(EngineTest, SoundFinishedOnceAfterTheSoundPlayedOut) {
  auto mon = record(kLevelDevice);
  auto id = engine_.play(engine_fixture("short_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(is_uuid_v4(id.value())) << id.value();
  auto onset = mon->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset);
  // No request is sent while waiting: the timed wait alone must bring the sweep.
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait));
  size_t heard = mon->frames() - *onset;
  // The event follows the sound: by then (nearly) all of its 0.6 s has reached the device.
  EXPECT_GT(heard, mon->ms_to_frames(500ms)) << "sound-finished came before the sound ended";
  engine_.settle();
  auto events = engine_.emitter().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sound-finished");
  EXPECT_TRUE(events[0].payload.is_string());
  EXPECT_EQ(events[0].payload, nlohmann::json(id.value()));
}

TEST_F(EngineTest, SoundFinishedWhileRequestsKeepComing) {
  auto id = engine_.play(engine_fixture("short_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  // Requests every few milliseconds never let the timed wait run out.
  auto until = steady_clock::now() + kWait;
  while (engine_.emitter().events().empty() && steady_clock::now() < until) {
    engine_.set_master(0.8f);
    std::this_thread::sleep_for(10ms);
  }
  engine_.settle();
  EXPECT_EQ(finished(), std::vector<nlohmann::json>{nlohmann::json(id.value())});
}

TEST_F(EngineTest, PlayWhoseAnswerIsLostStillPlaysAndFinishes) {
  auto mon = record(kLevelDevice);
  engine_.play_unanswered(engine_fixture("short_1k.wav"), kLevelDevice);
  EXPECT_TRUE(mon->wait_for_sound(0, kSoundRms, kWait));
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait));
  auto events = engine_.emitter().events();
  ASSERT_TRUE(events[0].payload.is_string());
  EXPECT_TRUE(is_uuid_v4(events[0].payload.get<std::string>()));
}

TEST_F(EngineTest, FailedEmitIsNotRetried) {
  engine_.emitter().fail_emits(true);
  auto id = engine_.play(engine_fixture("short_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait));
  engine_.settle();
  // One attempt only: the instance is gone, so no later sweep tries again.
  EXPECT_EQ(finished(), std::vector<nlohmann::json>{nlohmann::json(id.value())});
}

// Driven directly, so that no sweep runs between the end of the sound and the next Play.
TEST_F(EngineTest, PlayedOutButUnsweptSoundIsForgottenByTheNextPlay) {
  auto emitter = std::make_shared<RecordingEmitter>();
  EngineState state;
  state.app_handle = emitter;
  auto play = [&](const std::string& file) {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    handle_request(state, engine::Play{engine_fixture(file), kLevelDevice, 1.0f, std::move(reply)});
    auto r = std::move(rx).recv();
    return r.ok() ? std::move(r).value() : Result<std::string>(Err{r.error()});
  };
  auto mon = record(kLevelDevice);
  auto first = play("short_1k.wav");
  ASSERT_TRUE(first.ok()) << first.error();
  auto onset = mon->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset);
  ASSERT_TRUE(mon->wait_for_silence(*onset, kSilenceRms, 100ms, kWait));
  // Played out, still tracked.
  auto until = steady_clock::now() + kWait;
  while (!state.instances.at(first.value()).sink.empty() && steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(state.instances.at(first.value()).sink.empty());

  auto second = play("short_1k.wav");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(state.instances.count(first.value()), 0u);
  until = steady_clock::now() + kWait;
  while (emitter->events().empty() && steady_clock::now() < until) {
    sweep(state);
    std::this_thread::sleep_for(20ms);
  }
  auto events = emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, nlohmann::json(second.value()));
}

TEST_F(EngineTest, ClosingTheChannelEndsTheThreadAndItsSounds) {
  auto mon = record(kLevelDevice);
  auto id = engine_.play(engine_fixture("level_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  auto onset = mon->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset);
  ASSERT_TRUE(engine_.shut_down(kWait));
  auto silent = mon->wait_for_silence(*onset, kSilenceRms, 300ms, kWait);
  ASSERT_TRUE(silent);
  EXPECT_LT(*silent - *onset, mon->ms_to_frames(3000ms));
  EXPECT_TRUE(finished().empty());
}

// --- devices ------------------------------------------------------------------------------

TEST_F(EngineTest, OutputDevicesInSystemOrderWithDuplicatesAndNoSources) {
  // The test desktop's sinks by index, and this test's own last; monitors and the microphone are
  // capture-only and left out.
  const std::vector<std::string> desktop = {"Speakers", "Headphones", "CABLE Input", "CABLE Input",
                                            "Studio S32"};
  auto names = engine_.output_devices();
  if (probe::endpoints_fixed_per_process()) {
    // Wine's order is its own: the device layer's, duplicates kept, with Wine's endpoint that
    // follows the default.
    EXPECT_EQ(names, audio::device_names(audio::Direction::Output));
    for (const auto& want : {"PulseAudio", "Speakers", "Headphones", "CABLE Input", "Studio S32",
                             kLevelDevice.c_str()}) {
      const long copies = std::string(want) == "CABLE Input" ? 2 : 1;
      EXPECT_EQ(std::count(names.begin(), names.end(), want), copies) << want;
    }
    for (const auto& n : names) {
      EXPECT_EQ(n.rfind("Monitor of ", 0), std::string::npos) << n;
      EXPECT_NE(n, "Sine source at 440 Hz");
    }
    return;
  }
  ASSERT_GE(names.size(), desktop.size() + 1);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(desktop.size())), desktop);
  EXPECT_EQ(names.back(), kLevelDevice);
  for (const auto& n : names) {
    EXPECT_EQ(n.rfind("Monitor of ", 0), std::string::npos) << n;
    EXPECT_NE(n, "Sine source at 440 Hz");
  }
}

struct RouteCase {
  const char* what;
  std::optional<std::string> device;
  std::string heard;  // the sink that plays the sound (its description, and which of that name)
  size_t heard_n;
  unsigned heard_rate;
  std::string silent;  // a sink that must not
  size_t silent_n;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.what; }

class EngineRoute : public EngineTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(EngineRoute, SoundGoesToTheNamedDeviceOnly) {
  const auto& c = GetParam();
  auto heard = record(c.heard, c.heard_rate, c.heard_n);
  auto silent = record(c.silent, 48000, c.silent_n);
  auto id = engine_.play(engine_fixture("short_1k.wav"), c.device, 1.0f);
  ASSERT_TRUE(id.ok()) << c.what << ": " << id.error();
  auto onset = heard->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset) << c.what << ": not heard on " << c.heard;
  auto level = heard->level_at(*onset + heard->ms_to_frames(50ms), 200ms, 1000, kWait);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, kToneAmplitude * 0.8, 0.1 * kToneAmplitude * 0.8) << c.what;
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait));
  auto other = silent->samples(0, silent->frames());
  EXPECT_LT(tone_level(other, 1000, silent->rate()), 0.005) << c.what << ": heard on " << c.silent;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, EngineRoute,
    testing::Values(
        RouteCase{"default", std::nullopt, "Speakers", 0, 48000, "Headphones", 0},
        RouteCase{"Speakers by name", "Speakers", "Speakers", 0, 48000, "CABLE Input", 0},
        RouteCase{"Headphones (44.1 kHz)", "Headphones", "Headphones", 0, 44100, "Speakers", 0},
        RouteCase{"the first of two CABLE Input", "CABLE Input", "CABLE Input", 0, 48000,
                  "CABLE Input", 1},
        RouteCase{"Studio S32 (s32le)", "Studio S32", "Studio S32", 0, 48000, "Speakers", 0}),
    ByWhat{});

TEST_F(EngineTest, UnknownDeviceNamesAreNotFound) {
  const std::string names[] = {"headphones", "HEADPHONES",  "Headphones ", " Headphones",
                               "",           "__default__", "Наушники"};
  for (const auto& n : names) {
    const std::string want = "Устройство '" + n + "' не найдено";
    auto r = engine_.play(engine_fixture("short_1k.wav"), n);
    ASSERT_FALSE(r.ok()) << "'" << n << "'";
    EXPECT_EQ(r.error(), want);
    auto t = engine_.play_test(n);
    ASSERT_FALSE(t.ok()) << "'" << n << "'";
    EXPECT_EQ(t.error(), want);
  }
}

TEST_F(EngineTest, DeviceNotFoundIsFoundOncePluggedIn) {
  if (probe::endpoints_fixed_per_process()) {
    GTEST_SKIP() << "Wine lists the endpoints once per process: a device plugged in later is "
                    "never listed";
  }
  const std::string name = own_device("Late Device");
  auto r = engine_.play(engine_fixture("short_1k.wav"), name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Устройство '" + name + "' не найдено");
  auto late = probe::ScratchSink::load({.description = name});
  ASSERT_TRUE(late.ok()) << late.error();
  auto mon = record(name);
  r = engine_.play(engine_fixture("short_1k.wav"), name);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(mon->wait_for_sound(0, kSoundRms, kWait));
  // The engine goes before the device does: this test unplugs nothing.
  EXPECT_TRUE(engine_.shut_down(kWait));
}

// The cache, driven directly on this thread.
TEST_F(EngineTest, OneStreamPerKey) {
  EngineState state;
  auto dflt = output_stream_for(state, std::nullopt);
  ASSERT_TRUE(dflt.ok()) << dflt.error();
  auto by_key = output_stream_for(state, std::string("__default__"));
  ASSERT_TRUE(by_key.ok()) << by_key.error();
  EXPECT_EQ(dflt.value().lock(), by_key.value().lock()) << "__default__ shares the default entry";
  EXPECT_EQ(state.streams.size(), 1u);

  auto named = output_stream_for(state, std::string("Speakers"));
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_NE(named.value().lock(), dflt.value().lock()) << "the same device under two keys";
  auto again = output_stream_for(state, std::string("Speakers"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().lock(), named.value().lock());
  EXPECT_EQ(state.streams.size(), 2u);

  auto missing = output_stream_for(state, std::string("speakers"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(state.streams.size(), 2u) << "a failure is not cached";
  EXPECT_EQ(state.streams.count("speakers"), 0u);
}

// A source on storage that stopped answering: read() blocks until the test lets it go (and
// then ends the source). Shared, as the source itself dies on its decoding thread.
struct StuckRead {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;

  bool wait_entered(milliseconds deadline) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, deadline, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

class StuckSource final : public audio::Source {
 public:
  explicit StuckSource(std::shared_ptr<StuckRead> stuck) : stuck_(std::move(stuck)) {}
  uint16_t channels() const override { return 2; }
  uint32_t sample_rate() const override { return 48000; }
  size_t read(std::span<int16_t>) override {
    std::unique_lock lock(stuck_->mu);
    stuck_->entered = true;
    stuck_->cv.notify_all();
    stuck_->cv.wait(lock, [&] { return stuck_->released; });
    return 0;
  }

 private:
  std::shared_ptr<StuckRead> stuck_;
};

// Driven directly, so that no periodic sweep can stand in for the events of the dropped stream.
TEST_F(EngineTest, UnpluggedDeviceDropsItsStreamAndLaterRequestsAnswerNotFound) {
  if (probe::endpoints_fixed_per_process()) {
    GTEST_SKIP() << "Wine lists the endpoints once per process: an unplugged device stays "
                    "listed, so a later request finds it and cannot answer not found";
  }
  const std::string name = own_device("Engine Unplug");
  auto unplug = probe::ScratchSink::load({.description = name});
  ASSERT_TRUE(unplug.ok()) << unplug.error();
  StderrCapture err;
  auto emitter = std::make_shared<RecordingEmitter>();
  EngineState state;
  state.app_handle = emitter;
  auto mon = record(name);
  std::string first;
  {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    handle_request(state,
                   engine::Play{engine_fixture("level_1k.wav"), name, 1.0f, std::move(reply)});
    auto r = std::move(rx).recv();
    ASSERT_TRUE(r.ok() && r.value().ok());
    first = r.value().value();
  }
  ASSERT_TRUE(mon->wait_for_sound(0, kSoundRms, kWait));
  // Beside it, an untracked sound (as a test sound is) whose decoder is stuck in read().
  auto stuck = std::make_shared<StuckRead>();
  const audio::OutputStreamHandle dropped = state.streams.at(name).handle;
  {
    auto sink = audio::Sink::create(dropped);
    ASSERT_TRUE(sink.ok()) << sink.error();
    sink.value().append(std::make_unique<StuckSource>(stuck));
    sink.value().detach();
  }
  ASSERT_TRUE(stuck->wait_entered(kWait));
  unplug.value()->unload();
  EXPECT_TRUE(err.wait_for("an error occurred on output stream: ", kWait)) << err.text();

  // The failed stream leaves the cache: the lookup opens afresh by name and finds nothing. It
  // runs on a thread of its own so that a lookup stuck behind the read fails the test instead of
  // hanging it; the read is let go only once the lookup has answered, or has not in time.
  const std::string not_found = "Устройство '" + name + "' не найдено";
  std::optional<Result<audio::OutputStreamHandle>> looked_up;
  std::mutex looked_up_mu;
  std::condition_variable looked_up_cv;
  std::thread lookup([&] {
    auto r = output_stream_for(state, std::string(name));
    std::lock_guard lock(looked_up_mu);
    looked_up.emplace(std::move(r));
    looked_up_cv.notify_all();
  });
  bool answered;
  {
    std::unique_lock lock(looked_up_mu);
    answered = looked_up_cv.wait_for(lock, kWait, [&] { return looked_up.has_value(); });
  }
  stuck->release();
  lookup.join();
  ASSERT_TRUE(answered) << "the lookup waited for a decoder stuck in read()";
  ASSERT_FALSE(looked_up->ok());
  EXPECT_EQ(looked_up->error(), not_found);
  EXPECT_EQ(state.streams.count(name), 0u);
  // The tracked sound on it can never end by itself: it is finished by the drop, once.
  auto events = emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sound-finished");
  EXPECT_EQ(events[0].payload, nlohmann::json(first));
  EXPECT_TRUE(state.instances.empty());
  // Once its read has returned, the dropped stream is let go of all the same.
  EXPECT_TRUE(eventually([&] { return dropped.lock() == nullptr; }, kWait));

  // A later Play answers the same, and the engine still plays elsewhere.
  {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    handle_request(state,
                   engine::Play{engine_fixture("short_1k.wav"), name, 1.0f, std::move(reply)});
    auto r = std::move(rx).recv();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r.value().ok());
    EXPECT_EQ(r.value().error(), not_found);
  }
  auto speakers = record("Speakers");
  {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    handle_request(
        state, engine::Play{engine_fixture("short_1k.wav"), std::nullopt, 1.0f, std::move(reply)});
    auto r = std::move(rx).recv();
    ASSERT_TRUE(r.ok() && r.value().ok());
  }
  EXPECT_TRUE(speakers->wait_for_sound(0, kSoundRms, kWait));
  EXPECT_EQ(emitter->events().size(), 1u) << "the not-found Play finished something";
}

// A sound cut off by its device says so, whichever step notices: the sweep while nothing is asked,
// or the next Play; a sound that played out does not.
enum class Notice { Sweep, NextPlay, PlayedOut };
struct NoticeCase {
  const char* what;
  Notice notice;
};
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.what; }

class EngineSoundsCut : public EngineTest, public testing::WithParamInterface<NoticeCase> {};

TEST_P(EngineSoundsCut, OnlyADeviceLostCutsTheSound) {
  if (probe::endpoints_fixed_per_process() && GetParam().notice != Notice::PlayedOut) {
    GTEST_SKIP() << "Wine lists the endpoints once per process: a sink unloaded and loaded again "
                    "is not seen again by the later rows";
  }
  const Notice notice = GetParam().notice;
  // Only the rows that unplug a device need one of their own (Wine lists the level device ahead).
  std::unique_ptr<probe::ScratchSink> device;
  std::string name = kLevelDevice;
  if (notice != Notice::PlayedOut) {
    name = own_device("Engine Cut");
    auto loaded = probe::ScratchSink::load({.description = name});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    device = std::move(loaded).value();
  }
  StderrCapture err;
  auto emitter = std::make_shared<RecordingEmitter>();
  int cuts = 0;
  EngineState state;
  state.app_handle = emitter;
  state.on_sounds_cut = [&] { ++cuts; };
  auto play = [&](const std::string& file, const std::string& on) {
    auto [reply, rx] = sync::oneshot<Result<std::string>>();
    handle_request(state, engine::Play{engine_fixture(file), on, 1.0f, std::move(reply)});
    auto r = std::move(rx).recv();
    return r.ok() ? std::move(r).value() : Result<std::string>(Err{r.error()});
  };
  auto first = play(notice == Notice::PlayedOut ? "short_1k.wav" : "level_1k.wav", name);
  ASSERT_TRUE(first.ok()) << first.error();
  if (notice == Notice::PlayedOut) {
    ASSERT_TRUE(eventually([&] { return state.instances.at(first.value()).sink.empty(); }, kWait));
  } else {
    device->unload();
    ASSERT_TRUE(err.wait_for("an error occurred on output stream: ", kWait)) << err.text();
  }
  if (notice == Notice::NextPlay) {
    ASSERT_TRUE(play("short_1k.wav", kLevelDevice).ok());
  } else {
    sweep(state);
  }
  auto events = emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, nlohmann::json(first.value()));
  EXPECT_EQ(cuts, notice == Notice::PlayedOut ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, EngineSoundsCut,
                         testing::Values(NoticeCase{"NoticedBySweep", Notice::Sweep},
                                         NoticeCase{"NoticedByNextPlay", Notice::NextPlay},
                                         NoticeCase{"PlayedOut", Notice::PlayedOut}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- files --------------------------------------------------------------------------------

struct BadFileCase {
  const char* what;
  std::string path;
  std::string error;  // exact, or a prefix when `prefix_only`
  bool prefix_only = false;
  // On Windows the system's own text, of which the code is checked: " (os error N)".
  const char* windows_code = nullptr;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.what; }

class EngineBadFile : public EngineTest, public testing::WithParamInterface<BadFileCase> {};

#ifdef _WIN32
const char* const kOpenText = "Не удалось открыть файл: ";
#endif

TEST_P(EngineBadFile, AnswersTheErrorAndPlaysNothing) {
  const auto& c = GetParam();
  auto mon = record(kLevelDevice);
  auto earlier = engine_.play(engine_fixture("level_1k.wav"), kLevelDevice, 1.0f);
  ASSERT_TRUE(earlier.ok()) << earlier.error();
  auto onset = mon->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset);

  auto r = engine_.play(c.path, kLevelDevice, 1.0f);
  ASSERT_FALSE(r.ok()) << c.what;
#ifdef _WIN32
  if (c.windows_code) {
    EXPECT_EQ(r.error().rfind(kOpenText, 0), 0u) << c.what << ": " << r.error();
    EXPECT_TRUE(r.error().ends_with(c.windows_code)) << c.what << ": " << r.error();
  } else
#endif
  if (c.prefix_only) {
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    EXPECT_GT(r.error().size(), c.error.size()) << c.what;
  } else {
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The earlier sound was stopped first and nothing new plays.
  EXPECT_TRUE(mon->wait_for_silence(*onset, kSilenceRms, 300ms, kWait)) << c.what;
  engine_.settle();
  EXPECT_TRUE(finished().empty()) << c.what;
}

const std::string kOpen = "Не удалось открыть файл: ";
const std::string kDecode = "Не удалось декодировать аудио: ";

INSTANTIATE_TEST_SUITE_P(
    Files, EngineBadFile,
    testing::Values(BadFileCase{"missing", "/nonexistent/sound.mp3",
                                kOpen + "No such file or directory (os error 2)", false,
                                " (os error 3)"},
                    BadFileCase{"a directory", "/tmp", kOpen + "Is a directory (os error 21)",
                                false, " (os error 5)"},
                    BadFileCase{"garbage", fixture("garbage.bin"), kDecode + "Unrecognized format"},
                    BadFileCase{"empty", fixture("empty.bin"), kDecode, true},
                    BadFileCase{"MPEG layer 2", fixture("tone.mp2"),
                                kDecode + "Unrecognized format"},
                    BadFileCase{"video only", fixture("noaudio.mp4"), kDecode + "No streams"}),
    ByWhat{});

struct FormatCase {
  const char* file;
  double freq;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.file; }

class EngineFormat : public EngineTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(EngineFormat, PlaysAndFinishes) {
  const auto& c = GetParam();
#ifdef _WIN32
  if (std::string(c.file) == "tone.ogg" || std::string(c.file) == "tone.opus") {
    GTEST_SKIP() << "the Windows decoder refuses Ogg, which stock Windows' Media Foundation does "
                    "not decode (the decoder suite checks the refusal)";
  }
#endif
  auto mon = record(kLevelDevice);
  auto id = engine_.play(fixture(c.file), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << c.file << ": " << id.error();
  auto onset = mon->wait_for_sound(0, kSoundRms, kWait);
  ASSERT_TRUE(onset) << c.file;
  // The fixtures are sines at amplitude 0.5, played at 1.0 x 0.8; lossy codecs keep it roughly.
  auto level = mon->level_at(*onset + mon->ms_to_frames(100ms), 200ms, c.freq, kWait);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, 0.4, 0.06) << c.file;
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait)) << c.file;
  EXPECT_EQ(finished(), std::vector<nlohmann::json>{nlohmann::json(id.value())});
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineFormat,
                         testing::Values(FormatCase{"tone.mp3", 440}, FormatCase{"tone.wav", 440},
                                         FormatCase{"tone.flac", 800}, FormatCase{"tone.m4a", 500},
                                         FormatCase{"tone.aac", 450}, FormatCase{"tone.ogg", 900},
                                         FormatCase{"tone.opus", 1000}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (auto& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// A file cut short plays what it holds and ends like any other.
TEST_F(EngineTest, TruncatedFilePlaysItsHeadAndFinishes) {
  auto id = engine_.play(fixture("truncated.mp3"), kLevelDevice, 1.0f);
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(engine_.emitter().wait_for_count(1, kWait));
  EXPECT_EQ(finished(), std::vector<nlohmann::json>{nlohmann::json(id.value())});
}

}  // namespace
}  // namespace brimtala::test
