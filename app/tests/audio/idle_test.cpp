// Output streams that have nothing to play: they stop asking for data and give their place at the
// server up (the server lists no stream of theirs), and start again at once when a sound comes.
// On null sinks of each test's own, heard through their monitors.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#endif

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/playback.h"
#ifndef _WIN32
#include "platform/audio/pulse/stream_hooks.h"
#endif
#include "support/audio_probe.h"
#include "support/eventually.h"

namespace brimtala::audio {
namespace {

using namespace std::chrono_literals;
using probe::Recorder;
using probe::ScratchSink;
using probe::SineSource;
using test::eventually;

#ifdef _WIN32
// Wine lists the endpoints once per process: every test's sink has one name, listed before the
// first test.
const std::string kSink = "Idle " + std::to_string(::_getpid());
ScratchSink::Options own_sink() { return {.description = kSink}; }

class ListAhead : public testing::Environment {
 public:
  void SetUp() override {
    Status s = probe::list_ahead({kSink});
    ASSERT_TRUE(s.ok()) << s.error();
  }
};
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#else
ScratchSink::Options own_sink() { return {}; }
#endif

// Whether the server comes to have `n` streams playing to the sink.
bool streams_become(const ScratchSink& sink, size_t n) {
  return eventually([&] { return sink.stream_count() == n; });
}

// ---- the device layer

// The stream's own data callbacks are the device thread's wake-ups: while paused there are none.
TEST(DevicePause, RunsNoDataCallbackUntilResumed) {
  auto sink = ScratchSink::load(own_sink());
  ASSERT_TRUE(sink.ok()) << sink.error();
  auto calls = std::make_shared<std::atomic<int>>(0);
  OutputCallback data = std::function<void(std::span<int16_t>)>([calls](std::span<int16_t> out) {
    std::fill(out.begin(), out.end(), int16_t{0});
    calls->fetch_add(1);
  });
  auto stream =
      build_output_stream(sink.value()->device(), {}, std::move(data), [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  Stream& s = stream.value();
  ASSERT_TRUE(s.play().ok());
  ASSERT_TRUE(eventually([&] { return calls->load() > 10; }));

  s.pause();
  ASSERT_TRUE(streams_become(*sink.value(), 0));
  const int before = calls->load();
  std::this_thread::sleep_for(300ms);  // dozens of buffers of a running stream
  EXPECT_EQ(calls->load(), before);

  s.resume();
  EXPECT_TRUE(streams_become(*sink.value(), 1));
  EXPECT_TRUE(eventually([&] { return calls->load() > before + 10; }));
}

// The server has no stream of ours to end when the device goes: the layer still has to notice.
TEST(DevicePause, ADeviceUnpluggedWhilePausedIsReportedGone) {
  if (probe::endpoints_fixed_per_process()) {
    GTEST_SKIP() << "a paused WASAPI stream holds no client to fail, and Wine never calls the "
                    "endpoint notifications: the loss shows only when the stream resumes";
  }
  auto sink = ScratchSink::load(own_sink());
  ASSERT_TRUE(sink.ok()) << sink.error();
  struct Seen {
    std::mutex mu;
    std::vector<std::string> errors;
  };
  auto seen = std::make_shared<Seen>();
  OutputCallback data = std::function<void(std::span<int16_t>)>(
      [](std::span<int16_t> out) { std::fill(out.begin(), out.end(), int16_t{0}); });
  auto stream = build_output_stream(sink.value()->device(), {}, std::move(data),
                                    [seen](const std::string& e) {
                                      std::lock_guard lock(seen->mu);
                                      seen->errors.push_back(e);
                                    });
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(stream.value().play().ok());
  stream.value().pause();
  ASSERT_TRUE(streams_become(*sink.value(), 0));
  sink.value()->unload();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return !seen->errors.empty();
  }));
  stream.value().resume();  // a dead stream stays dead, and says so once
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->errors, std::vector<std::string>{text::kDeviceGone});
}

// The latency is asked for from another thread while the stream gives its place up and takes it
// again: no estimate while paused, one once it runs again, and never a look at a place being let
// go of (the thread sanitizer sees any such read).
TEST(DevicePause, LatencyIsAskedSafelyWhileTheStreamPausesAndResumes) {
  auto sink = ScratchSink::load(own_sink());
  ASSERT_TRUE(sink.ok()) << sink.error();
  OutputCallback data = std::function<void(std::span<int16_t>)>(
      [](std::span<int16_t> out) { std::fill(out.begin(), out.end(), int16_t{0}); });
  auto stream =
      build_output_stream(sink.value()->device(), {}, std::move(data), [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  Stream& s = stream.value();
  ASSERT_TRUE(s.play().ok());
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::jthread asker([&] {
    while (!stop.load()) {
      (void)s.latency_us();
      asked.fetch_add(1);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }  // before the thread is joined, whatever ends the test
  } stop_asker{stop};
  for (int round = 0; round < 5; ++round) {
    s.pause();
    ASSERT_TRUE(streams_become(*sink.value(), 0));
    EXPECT_FALSE(s.latency_us().ok()) << "an estimate while paused";
    s.resume();
    ASSERT_TRUE(streams_become(*sink.value(), 1));
    EXPECT_TRUE(eventually([&] { return s.latency_us().ok(); })) << "no estimate once resumed";
  }
  const int before = asked.load();
  EXPECT_TRUE(eventually([&] { return asked.load() > before; }));
}

#ifndef _WIN32
// The PulseAudio backend's own steps between pause and resume, reached through its hooks.
using pulse::StreamPoint;

// A stream of silence whose data callback counts its calls, and pauses itself in its next call
// once asked to (as the mix does when it finds nothing left to play).
struct CountingStream {
  struct Shared {
    std::atomic<int> calls{0};
    std::atomic<bool> pause_in_next_call{false};
    std::atomic<Stream*> self{nullptr};
    std::mutex mu;
    std::vector<std::string> errors;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Stream stream;

  static std::unique_ptr<CountingStream> play(const Device& d) {
    auto c = std::make_unique<CountingStream>();
    std::shared_ptr<Shared> sh = c->shared;
    OutputCallback data = std::function<void(std::span<int16_t>)>([sh](std::span<int16_t> out) {
      std::fill(out.begin(), out.end(), int16_t{0});
      sh->calls.fetch_add(1);
      if (sh->pause_in_next_call.exchange(false)) sh->self.load()->pause();
    });
    auto s = build_output_stream(d, {}, std::move(data), [sh](const std::string& e) {
      std::lock_guard lock(sh->mu);
      sh->errors.push_back(e);
    });
    if (!s.ok()) {
      ADD_FAILURE() << s.error();
      return nullptr;
    }
    c->stream = std::move(s.value());
    c->shared->self.store(&c->stream);
    if (Status st = c->stream.play(); !st.ok()) {
      ADD_FAILURE() << st.error();
      return nullptr;
    }
    return c;
  }
  // Its data callback runs again and again: it has a place at the server and is not corked.
  bool runs() const {
    const int from = shared->calls.load();
    return eventually([&] { return shared->calls.load() > from + 10; });
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(shared->mu);
    return shared->errors;
  }
};

// Runs `action` on the device thread the first time a stream reaches `at`.
class HookAt {
 public:
  HookAt(StreamPoint at, std::function<void()> action) : done_(std::make_shared<Done>()) {
    auto done = done_;
    pulse::set_stream_hook([at, action = std::move(action), done](StreamPoint p) {
      if (p != at || done->started.exchange(true)) return;
      action();
      done->finished.store(true);
    });
  }
  ~HookAt() { pulse::set_stream_hook({}); }
  bool ran() const {
    return eventually([&] { return done_->finished.load(); });
  }

 private:
  struct Done {
    std::atomic<bool> started{false}, finished{false};
  };
  std::shared_ptr<Done> done_;
};

enum class Call { Pause, Resume };

struct Interleaving {
  const char* what;
  StreamPoint at;           // reached while the stream is paused and then resumed
  std::vector<Call> calls;  // made right there, in this order
  bool first_call_pauses;   // the resumed stream's first data callback pauses it again
  bool ends_paused;
};

void PrintTo(const Interleaving& c, std::ostream* os) { *os << c.what; }

class DevicePauseInterleaving : public ::testing::TestWithParam<Interleaving> {};

// Whatever comes between them, the stream ends as the last pause() or resume() asked: never
// corked with a resume outstanding, and it still follows the next call.
TEST_P(DevicePauseInterleaving, EndsAsTheLastCallAsked) {
  const Interleaving& c = GetParam();
  auto sink = ScratchSink::load(own_sink());
  ASSERT_TRUE(sink.ok()) << sink.error();
  auto cs = CountingStream::play(sink.value()->device());
  ASSERT_TRUE(cs);
  Stream& s = cs->stream;
  ASSERT_TRUE(cs->runs());
  HookAt hook(c.at, [&s, calls = c.calls] {
    for (Call k : calls) k == Call::Pause ? s.pause() : s.resume();
  });

  s.pause();
  if (c.at != StreamPoint::Released) {
    ASSERT_TRUE(streams_become(*sink.value(), 0));
    cs->shared->pause_in_next_call.store(c.first_call_pauses);
    s.resume();
  }
  ASSERT_TRUE(hook.ran());
  if (c.ends_paused) {
    EXPECT_TRUE(streams_become(*sink.value(), 0)) << "still held at the server";
    s.resume();
    EXPECT_TRUE(streams_become(*sink.value(), 1));
    EXPECT_TRUE(cs->runs()) << "does not run once resumed";
  } else {
    EXPECT_TRUE(streams_become(*sink.value(), 1));
    EXPECT_TRUE(cs->runs()) << "resumed, but does not run";
    s.pause();
    EXPECT_TRUE(streams_become(*sink.value(), 0)) << "does not pause any more";
  }
  EXPECT_TRUE(cs->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Points, DevicePauseInterleaving,
    ::testing::Values(
        Interleaving{"ResumedAsItsPlaceIsGivenUp", StreamPoint::Released, {Call::Resume}, false,
                     false},
        Interleaving{"PausedWhileItsPlaceIsMade", StreamPoint::Opening, {Call::Pause}, false,
                     true},
        Interleaving{"PausedAndResumedWhileItsPlaceIsMade",
                     StreamPoint::Opening,
                     {Call::Pause, Call::Resume},
                     false,
                     false},
        Interleaving{"ResumedAfterItsFirstFillPausedIt", StreamPoint::Filled, {Call::Resume},
                     true, false},
        Interleaving{"PausedByItsFirstFill", StreamPoint::Filled, {}, true, true},
        Interleaving{"PausedAsItStarts", StreamPoint::Started, {Call::Pause}, false, true},
        Interleaving{"PausedAndResumedAsItStarts",
                     StreamPoint::Started,
                     {Call::Pause, Call::Resume},
                     false,
                     false}),
    [](const auto& info) { return std::string(info.param.what); });

// The device goes in the very moment the stream gives its place at the server up: neither the
// server stream (gone) nor a watch begun only now would tell of it.
TEST(DevicePause, ADeviceRemovedAsTheStreamPausesIsReportedGone) {
  auto sink = ScratchSink::load(own_sink());
  ASSERT_TRUE(sink.ok()) << sink.error();
  auto cs = CountingStream::play(sink.value()->device());
  ASSERT_TRUE(cs);
  ASSERT_TRUE(cs->runs());
  ScratchSink& device = *sink.value();
  HookAt hook(StreamPoint::Released, [&device] { device.unload(); });
  cs->stream.pause();
  ASSERT_TRUE(hook.ran());
  EXPECT_TRUE(eventually([&] { return !cs->errors().empty(); })) << "no error";
  EXPECT_EQ(cs->errors(), std::vector<std::string>{text::kDeviceGone});
}
#endif

// ---- the playback layer

struct Rig {
  std::unique_ptr<ScratchSink> sink;
  std::unique_ptr<Recorder> rec;
  OutputStream out;
};

std::unique_ptr<Rig> rig() {
  auto r = std::make_unique<Rig>();
  auto sink = ScratchSink::load(own_sink());
  if (!sink.ok()) {
    ADD_FAILURE() << sink.error();
    return nullptr;
  }
  r->sink = std::move(sink.value());
  auto rec = Recorder::start(r->sink->monitor());
  if (!rec.ok()) {
    ADD_FAILURE() << rec.error();
    return nullptr;
  }
  r->rec = std::move(rec.value());
  auto out = open_output_stream(r->sink->device());
  if (!out.ok()) {
    ADD_FAILURE() << out.error();
    return nullptr;
  }
  r->out = std::move(out.value());
  return r;
}

constexpr double kAmplitude = 0.3;
constexpr size_t kToneFrames = 14400;  // 300 ms at 48 kHz

// Ends before its first sample.
class EmptySource : public Source {
 public:
  uint16_t channels() const override { return 2; }
  uint32_t sample_rate() const override { return 48000; }
  size_t read(std::span<int16_t>) override { return 0; }
};

// A tone whose second read() takes a while, as a file on a slow medium may.
class SlowAfterFirstRead : public SineSource {
 public:
  using SineSource::SineSource;
  size_t read(std::span<int16_t> out) override {
    if (++reads_ == 2) std::this_thread::sleep_for(50ms);
    return SineSource::read(out);
  }

 private:
  int reads_ = 0;
};

std::unique_ptr<Source> source_of(size_t frames, bool slow) {
  if (frames == 0) return std::make_unique<EmptySource>();
  if (slow) return std::make_unique<SlowAfterFirstRead>(2, 48000, 500.0, kAmplitude, frames);
  return std::make_unique<SineSource>(2, 48000, 500.0, kAmplitude, frames);
}

// How many samples of a test tone's channel lie beyond ±threshold, as played in full.
size_t tone_samples_beyond(double hz, size_t frames, double threshold) {
  SineSource same(2, 48000, hz, kAmplitude, frames);
  std::vector<int16_t> pcm(frames * 2);
  pcm.resize(same.read(pcm));
  std::vector<float> left;
  for (size_t i = 0; i < pcm.size(); i += 2) left.push_back(pcm[i] / 32768.0f);
  return probe::count_beyond(left, threshold);
}

TEST(IdleStream, PausesOnceItsLastSoundHasBeenHeardInFull) {
  auto r = rig();
  ASSERT_TRUE(r);
  auto s = Sink::create(r->out.handle());
  ASSERT_TRUE(s.ok());
  s.value().append(std::make_unique<SineSource>(2, 48000, 500.0, kAmplitude, kToneFrames));
  EXPECT_TRUE(streams_become(*r->sink, 1));
  ASSERT_TRUE(eventually([&] { return s.value().empty(); }));
  ASSERT_TRUE(streams_become(*r->sink, 0));
  // Paused too early, the stream would take the end of the sound with it.
  r->rec->record_for(100);
  // The threshold lies between samples of the tone, so that rounding on the way cannot move one
  // across it.
  constexpr double kThreshold = kAmplitude / 3;
  const size_t expected = tone_samples_beyond(500.0, kToneFrames, kThreshold);
  const size_t heard = probe::count_beyond(r->rec->channel(0, 0, r->rec->frames()), kThreshold);
  // 2.5 % is 7.5 ms: a recorder on a loaded machine can miss about 5 ms, while a stream paused
  // with the end still in its buffer loses 10 to 15 ms (measured on both sound servers).
  EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(expected), expected * 0.025);
}

// Sounds shorter than the device thread's mixing piece begin and end within one piece of the
// first buffer of a resumed stream.
class IdleStreamShortSound : public ::testing::TestWithParam<size_t> {};

TEST_P(IdleStreamShortSound, IsHeardInFullAfterASilence) {
  const size_t frames = GetParam();
  auto r = rig();
  ASSERT_TRUE(r);
  ASSERT_TRUE(streams_become(*r->sink, 0));
  const size_t from = r->rec->frames();
  auto s = Sink::create(r->out.handle());
  ASSERT_TRUE(s.ok());
  s.value().append(std::make_unique<SineSource>(2, 48000, 1000.0, kAmplitude, frames));
  auto onset = r->rec->wait_for_sound(kAmplitude / 2, from, 5s);
  ASSERT_TRUE(onset.has_value()) << "not heard";
  EXPECT_TRUE(eventually([&] { return s.value().empty(); }));
  const size_t to = *onset + frames + 960;
  ASSERT_TRUE(r->rec->wait_frames(to));
  // At 1 kHz no sample of the tone lies near a third of its amplitude either.
  constexpr double kThreshold = kAmplitude / 3;
  EXPECT_EQ(probe::count_beyond(r->rec->channel(0, from, to), kThreshold),
            tone_samples_beyond(1000.0, frames, kThreshold));
  EXPECT_TRUE(streams_become(*r->sink, 0)) << "not paused again once it is over";
}

INSTANTIATE_TEST_SUITE_P(Frames, IdleStreamShortSound, ::testing::Values(64, 200, 256),
                         [](const auto& info) { return std::to_string(info.param); });

struct WakeCase {
  const char* what;
  bool detached;  // a sink that nobody holds, as the test sound's
  size_t frames;  // 0: a source that ends before its first sample
  bool slow = false;
};

class IdleStreamWakes : public ::testing::TestWithParam<WakeCase> {};

TEST_P(IdleStreamWakes, WhenASinkGetsASourceAndPlaysItAtOnce) {
  auto r = rig();
  ASSERT_TRUE(r);
  ASSERT_TRUE(streams_become(*r->sink, 0)) << "a stream without a sink keeps running";
  const size_t from = r->rec->frames();
  auto s = Sink::create(r->out.handle());
  ASSERT_TRUE(s.ok());
  s.value().append(source_of(GetParam().frames, GetParam().slow));
  std::optional<Sink> held;
  if (GetParam().detached) {
    s.value().detach();
  } else {
    held.emplace(std::move(s.value()));
  }
  if (GetParam().frames > 0) {
    auto onset = r->rec->wait_for_sound(kAmplitude / 2, from, 5s);
    ASSERT_TRUE(onset.has_value()) << "not heard";
    // A stream that restarted before enough of the sound was decoded to fill its buffer would
    // play a few milliseconds of it and then a gap as long as the source's stall. A busy machine
    // may drop a few milliseconds now and then; not a whole device buffer.
    const size_t body = GetParam().frames * 5 / 6;
    ASSERT_TRUE(r->rec->wait_frames(*onset + body));
    EXPECT_LT(
        probe::longest_quiet_run(r->rec->channel(0, *onset, *onset + body), 48, kAmplitude / 4),
        size_t{960});
  }
  // Played to its end even though nothing of it was heard: the end is counted by the device
  // thread, so a paused stream that stayed paused would never report it.
  if (held) {
    EXPECT_TRUE(eventually([&] { return held->empty(); }));
  }
  EXPECT_TRUE(streams_become(*r->sink, 0)) << "not paused again once it is over";
}

INSTANTIATE_TEST_SUITE_P(Sources, IdleStreamWakes,
                         ::testing::Values(WakeCase{"TrackedSink", false, kToneFrames},
                                           WakeCase{"DetachedSink", true, kToneFrames},
                                           WakeCase{"SourceWithoutSamples", false, 0},
                                           WakeCase{"SlowSource", false, kToneFrames, true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brimtala::audio
