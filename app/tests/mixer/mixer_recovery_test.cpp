// The mixer when its devices or the sound server go away and come back, when the sound is not a
// regular file, and on devices at 44.1 kHz: answers, stream error lines, and what the virtual
// device's monitor hears. Rows unplug devices and restart the desktop's server, so they run alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mixer/mixer.h"
#include "mixer/streams.h"
#include "platform/audio/playback.h"
#include "sound/sound.h"
#include "support/audio_probe.h"
#include "support/await_reply.h"
#include "support/eventually.h"
#include "support/sound_server.h"
#include "support/stderr_capture.h"

using namespace brimtala;
using namespace brimtala::mixer;
using namespace std::chrono;

namespace {

constexpr auto kWait = 10s;
constexpr double kHeard = 0.05;  // a tone of at least this amplitude reached the monitor
// A tone at its true pitch is this many times stronger than at the pitch of a wrong rate.
constexpr double kTruePitch = 4.0;
const std::string kGone =
    "The requested device is no longer available. For example, it has been unplugged.";

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("BRIMTALA_MIXER_FIXTURES");
  return std::string(dir ? dir : ".") + "/" + name;
}

std::string own(const char* what) { return std::string(what) + " " + std::to_string(::getpid()); }

#ifdef _WIN32
// Wine lists the endpoints once per process: this file's own sinks are listed before any test.
class ListAhead : public testing::Environment {
 public:
  void SetUp() override {
    Status s = probe::list_ahead(
        {own("Mixer Mic"), own("Mixer Virtual"), own("Mixer 48k"), own("Mixer 44k")});
    ASSERT_TRUE(s.ok()) << s.error();
  }
};
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#endif

// The mixer thread, each request answered promptly.
class Mixer {
 public:
  Mixer() {
    auto [tx, rx] = sync::channel<MixerCommand>();
    tx_.emplace(std::move(tx));
    thread_ = std::thread(run_mixer, std::move(rx), shared);
  }
  ~Mixer() {
    tx_.reset();
    thread_.join();
  }
  Status configure(std::optional<std::string> mic, std::optional<std::string> virt) {
    auto [reply, answer] = sync::oneshot<Status>();
    return send(Configure{std::move(mic), std::move(virt), std::move(reply)}, std::move(answer));
  }
  Status play(const std::string& path) {
    auto [reply, answer] = sync::oneshot<Status>();
    return send(PlayMixed{path, 1.0f, std::move(reply)}, std::move(answer));
  }

  std::shared_ptr<MixerShared> shared = std::make_shared<MixerShared>();

 private:
  Status send(MixerCommand c, sync::ReplyReceiver<Status> answer) {
    EXPECT_TRUE(tx_->send(std::move(c)).ok());
    auto r = test::await_reply(std::move(answer), "the mixer");
    if (!r) return Err{"no answer: " + r.error()};
    return std::move(r).value();
  }
  std::optional<sync::Sender<MixerCommand>> tx_;
  std::thread thread_;
};

std::string error_of(const Status& s) { return s.ok() ? std::string("<success>") : s.error(); }

// Records the monitor of a sink (the n-th of that description) and tells whether a tone plays.
class Monitor {
 public:
  explicit Monitor(const std::string& sink_description) {
    auto dev = probe::find_input("Monitor of " + sink_description);
    if (!dev) return;
    auto r = probe::Recorder::start(*dev);
    if (r) rec_ = std::move(r).value();
  }
  bool ok() const { return rec_ != nullptr; }
  // The tone's amplitude over 200 ms that start `after` from now; -1 when nothing was recorded.
  double level(double hz, milliseconds after = 300ms) {
    const size_t from = rec_->frames() + 48 * after.count();
    const size_t n = 48 * 200;
    if (!rec_->wait_frames(from + n, kWait)) return -1;
    return probe::tone_amplitude(rec_->channel(0, from, from + n), 48000, hz);
  }
  // Waits until the tone is heard, then reads the 200 ms that follow: how much stronger the tone
  // is there than at the pitches a mix up between 44.1 and 48 kHz would give it; 0 when it was
  // never heard. Robust to a dropout, which a count of zero crossings is not.
  double heard(double hz) {
    const auto end = steady_clock::now() + kWait;
    while (steady_clock::now() < end) {
      const size_t from = rec_->frames();
      if (!rec_->wait_frames(from + 48 * 100, kWait)) return 0;
      if (probe::tone_amplitude(rec_->channel(0, from, from + 48 * 100), 48000, hz) < kHeard) {
        continue;
      }
      // The window that heard it may hold the silence before its start: the next one is whole.
      const size_t next = from + 48 * 100;
      if (!rec_->wait_frames(next + 48 * 200, kWait)) return 0;
      const auto x = rec_->channel(0, next, next + 48 * 200);
      const double wrong = std::max(probe::tone_amplitude(x, 48000, hz * 48000 / 44100),
                                    probe::tone_amplitude(x, 48000, hz * 44100 / 48000));
      return probe::tone_amplitude(x, 48000, hz) / std::max(wrong, 1e-6);
    }
    return 0;
  }

 private:
  std::unique_ptr<probe::Recorder> rec_;
};

// A microphone with a known signal: the monitor of a sink of the test's own, fed a sine.
class ToneMic {
 public:
  static std::unique_ptr<ToneMic> start(uint32_t rate, double hz) {
    auto m = std::unique_ptr<ToneMic>(new ToneMic);
    auto sink = probe::ScratchSink::load({.description = own("Mixer Mic"), .rate = rate});
    if (!sink) return nullptr;
    m->sink_ = std::move(sink).value();
    m->rate_ = rate;
    m->hz_ = hz;
    if (!m->feed()) return nullptr;
    return m;
  }
  std::string name() const { return sink_->monitor_description(); }
  void unplug() {
    sink_.reset();
    stream_.reset();
  }
  bool plug_back() {
    auto sink = probe::ScratchSink::load({.description = own("Mixer Mic"), .rate = rate_});
    if (!sink) return false;
    sink_ = std::move(sink).value();
    return feed();
  }

 private:
  bool feed() {
    sound_.reset();
    stream_.reset();
    auto s = audio::open_output_stream(sink_->device());
    if (!s) return false;
    stream_ = std::make_unique<audio::OutputStream>(std::move(s).value());
    auto sink = audio::Sink::create(stream_->handle());
    if (!sink) return false;
    sound_ = std::make_unique<audio::Sink>(std::move(sink).value());
    sound_->append(std::make_unique<probe::SineSource>(2, rate_, hz_, 0.5));
    return true;
  }
  std::unique_ptr<probe::ScratchSink> sink_;
  std::unique_ptr<audio::OutputStream> stream_;
  std::unique_ptr<audio::Sink> sound_;
  uint32_t rate_ = 48000;
  double hz_ = 440;
};

bool on_desktop() { return std::getenv("BRIMTALA_DESKTOP_CTL") != nullptr; }

// --- devices lost and back ------------------------------------------------------------------

enum class Loss { Virtual, Microphone, Server };

struct LossCase {
  const char* what;
  Loss loss;
};

class MixerRecovery : public testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    if (!on_desktop()) GTEST_SKIP() << "needs scripts/test-desktop";
    ASSERT_TRUE(std::filesystem::exists(fixture("clip_1k.wav"))) << "fixtures missing";
  }
  void TearDown() override {
    if (on_desktop()) {
      ASSERT_TRUE(probe::restart_sound_server().ok());
      // Wine's driver connects again on its own, a little after the server is back.
      if (probe::endpoints_fixed_per_process()) {
        ASSERT_TRUE(test::eventually([] { return probe::find_output("Speakers").has_value(); }))
            << "Wine does not list the desktop's devices again";
      }
    }
  }

  // The devices of the row: the server row uses the desktop's own, which come back with it.
  void make_devices() {
    if (GetParam().loss == Loss::Server) return;
    auto v = probe::ScratchSink::load({.description = own("Mixer Virtual")});
    ASSERT_TRUE(v.ok()) << v.error();
    virt = std::move(v).value();
    virt_name = virt->description();
    mic = ToneMic::start(48000, 440);
    ASSERT_TRUE(mic);
    mic_name = mic->name();
  }
  void unplug() {
    switch (GetParam().loss) {
      case Loss::Virtual:
        virt->unload();
        break;
      case Loss::Microphone:
        mic->unplug();
        break;
      case Loss::Server:
        ASSERT_TRUE(probe::stop_sound_server().ok());
        break;
    }
  }
  void plug_back() {
    switch (GetParam().loss) {
      case Loss::Virtual: {
        auto v = probe::ScratchSink::load({.description = virt_name});
        ASSERT_TRUE(v.ok()) << v.error();
        virt = std::move(v).value();
        break;
      }
      case Loss::Microphone:
        ASSERT_TRUE(mic->plug_back());
        break;
      case Loss::Server:
        ASSERT_TRUE(probe::start_sound_server().ok());
        break;
    }
  }

  std::unique_ptr<probe::ScratchSink> virt;
  std::unique_ptr<ToneMic> mic;
  std::string virt_name = "Speakers", mic_name = "Sine source at 440 Hz";
};

TEST_P(MixerRecovery, ReportsTheLossAndMixesAgainOnceConfiguredAgain) {
  const Loss loss = GetParam().loss;
  // Measured: Wine's capture client goes on answering S_OK, with no packets, once its source
  // has gone, so the loss of a microphone is never reported there.
  const bool mic_loss_reported = !probe::endpoints_fixed_per_process();
  if (loss == Loss::Microphone && !mic_loss_reported) {
    GTEST_SKIP() << "Wine's capture client reports no error once its source has gone";
  }
  test::StderrCapture err;
  ASSERT_NO_FATAL_FAILURE(make_devices());

  Mixer m;
  {
    Monitor mon(virt_name);
    ASSERT_TRUE(mon.ok());
    ASSERT_EQ(error_of(m.configure(mic_name, virt_name)), "<success>");
    EXPECT_GT(mon.heard(440), 0) << "the microphone is not in the mix";
  }

  std::string expected_line, answer_while_gone;
  switch (loss) {
    case Loss::Virtual:
      expected_line = std::string(text::kMixStreamError) + kGone + "\n";
      answer_while_gone = "Виртуальное устройство '" + virt_name + "' не найдено";
      break;
    case Loss::Microphone:
      expected_line = std::string(text::kMicStreamError) + kGone + "\n";
      answer_while_gone = "Микрофон '" + mic_name + "' не найден";
      break;
    case Loss::Server:
      expected_line = text::kMixStreamError;
      answer_while_gone = "A backend-specific error has occurred: ";
      break;
  }
  ASSERT_NO_FATAL_FAILURE(unplug());
  ASSERT_TRUE(err.wait_for(expected_line, kWait)) << err.text();
  if (loss == Loss::Server && mic_loss_reported) {
    EXPECT_TRUE(err.wait_for(text::kMicStreamError, kWait)) << err.text();
  }

  // The failed stream reports once and then nothing more.
  std::this_thread::sleep_for(300ms);
  const std::string lines = err.text();
  size_t count = 0;
  for (size_t at = lines.find(expected_line); at != std::string::npos;
       at = lines.find(expected_line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << lines;

  // Wine keeps the endpoint listed: it is found and cannot be opened.
  if (probe::endpoints_fixed_per_process() && loss == Loss::Virtual) {
    answer_while_gone = "Не удалось открыть виртуальный выход: " + kGone;
  } else if (probe::endpoints_fixed_per_process() && loss == Loss::Microphone) {
    answer_while_gone = "Не удалось открыть поток микрофона: " + kGone;
  } else if (probe::endpoints_fixed_per_process()) {
    answer_while_gone =
        "Не удалось открыть виртуальный выход: A backend-specific error has occurred: ";
  }
  const std::string gone = error_of(m.configure(mic_name, virt_name));
  EXPECT_EQ(gone.substr(0, answer_while_gone.size()), answer_while_gone) << gone;

  ASSERT_NO_FATAL_FAILURE(plug_back());

  Monitor mon(virt_name);
  ASSERT_TRUE(mon.ok());
  ASSERT_EQ(error_of(m.configure(mic_name, virt_name)), "<success>");
  EXPECT_GT(mon.heard(440), 0) << "the microphone is not back in the mix";
  ASSERT_EQ(error_of(m.play(fixture("clip_1k.wav"))), "<success>");
  EXPECT_GT(mon.heard(1000), 0) << "the clip is not heard";
}

// The same losses with nothing asked meanwhile: the clip on a dead output is let go, plays are
// answered with the loss, and once the device is back the mixer opens it again by itself.
TEST_P(MixerRecovery, ComesBackByItselfOnceTheDeviceIsBack) {
  const Loss loss = GetParam().loss;
  // Under Wine a server restart takes the microphone too, and its capture client tells nobody.
  if (loss != Loss::Virtual && probe::endpoints_fixed_per_process()) {
    GTEST_SKIP() << "Wine's capture client reports no error once its source has gone";
  }
  test::StderrCapture err;
  ASSERT_NO_FATAL_FAILURE(make_devices());

  Mixer m;
  ASSERT_EQ(error_of(m.configure(mic_name, virt_name)), "<success>");
  ASSERT_EQ(error_of(m.play(fixture("clip_1k.wav"))), "<success>");
  auto clip_held = [&] {
    std::lock_guard lock(m.shared->mutex);
    return m.shared->clip.capacity() > 0;
  };
  ASSERT_TRUE(clip_held());

  const std::string line = loss == Loss::Microphone ? text::kMicStreamError : text::kMixStreamError;
  ASSERT_NO_FATAL_FAILURE(unplug());
  ASSERT_TRUE(err.wait_for(line, kWait)) << err.text();
  if (loss == Loss::Microphone) {
    // The output runs on: the clip plays on, and a play needs no microphone.
    EXPECT_TRUE(clip_held());
    EXPECT_EQ(error_of(m.play(fixture("clip_1k.wav"))), "<success>");
  } else {
    EXPECT_TRUE(test::eventually([&] { return !clip_held(); }, kWait))
        << "the clip of a dead output is still held";
    const std::string answer = error_of(m.play(fixture("clip_1k.wav")));
    EXPECT_EQ(answer.substr(0, line.size()), line) << answer;
  }

  ASSERT_NO_FATAL_FAILURE(plug_back());
  // No Configure: the microphone is heard again, and a clip plays.
  Monitor mon(virt_name);
  ASSERT_TRUE(mon.ok());
  ASSERT_GT(mon.heard(440), 0) << "the microphone is not back in the mix";
  // Heard through the mix, so the output is open again.
  ASSERT_EQ(error_of(m.play(fixture("clip_1k.wav"))), "<success>");
  EXPECT_GT(mon.heard(1000), 0) << "the clip is not heard";
}

INSTANTIATE_TEST_SUITE_P(TestDesktop, MixerRecovery,
                         testing::Values(LossCase{"VirtualDeviceUnpluggedAndBack", Loss::Virtual},
                                         LossCase{"MicrophoneUnpluggedAndBack", Loss::Microphone},
                                         LossCase{"ServerRestarted", Loss::Server}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- sounds that are not regular files --------------------------------------------------------
// Pipes, sockets and device files are POSIX's.
#ifndef _WIN32

class NotAFile : public testing::Test {
 protected:
  void SetUp() override {
    if (!on_desktop()) GTEST_SKIP() << "needs scripts/test-desktop";
    dir_ = std::filesystem::temp_directory_path() / ("brimtala-mixer-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string fifo() {
    auto p = (dir_ / "pipe.mp3").string();
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  std::string socket_path() {
    auto p = (dir_ / "sock.mp3").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    p.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    return p;
  }
  std::filesystem::path dir_;
  int listener_ = -1;
};

TEST_F(NotAFile, RefusedAtOnceAndTheNextClipPlays) {
  auto virt = probe::ScratchSink::load({.description = own("Mixer NotAFile")});
  ASSERT_TRUE(virt.ok()) << virt.error();
  Monitor mon(virt.value()->description());
  ASSERT_TRUE(mon.ok());
  Mixer m;
  ASSERT_EQ(error_of(m.configure(std::nullopt, virt.value()->description())), "<success>");
  const std::string not_regular =
      std::string(sound::text::kOpenFile) + "Not a regular file (a pipe, socket or device)";
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {fifo(), not_regular},
      {dir_.string(), std::string(sound::text::kOpenFile) + "Is a directory (os error 21)"},
      {socket_path(), not_regular},
      {"/dev/zero", not_regular},
      {"/dev/urandom", not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(m.play(c.path)), c.answer);
    ASSERT_EQ(error_of(m.play(fixture("clip_1k.wav"))), "<success>");
    EXPECT_GT(mon.heard(1000), 0) << "the clip after it is not heard";
  }
}
#endif

// --- devices at 44.1 kHz ----------------------------------------------------------------------

TEST(Mixer441, MicrophoneAt441kHzKeepsItsPitch) {
  if (!on_desktop()) GTEST_SKIP() << "needs scripts/test-desktop";
  auto mic = ToneMic::start(44100, 440);
  ASSERT_TRUE(mic);
  auto virt = probe::ScratchSink::load({.description = own("Mixer 48k")});
  ASSERT_TRUE(virt.ok()) << virt.error();
  Monitor mon(virt.value()->description());
  ASSERT_TRUE(mon.ok());
  Mixer m;
  ASSERT_EQ(error_of(m.configure(mic->name(), virt.value()->description())), "<success>");
  {
    std::lock_guard lock(m.shared->mutex);
    EXPECT_EQ(m.shared->mic_rate, 44100u) << "the microphone is read at its own rate";
  }
  EXPECT_GT(mon.heard(440), kTruePitch);
}

TEST(Mixer441, VirtualDeviceAt441kHzPlaysTheClipAtItsPitch) {
  if (!on_desktop()) GTEST_SKIP() << "needs scripts/test-desktop";
  auto mic = ToneMic::start(48000, 440);
  ASSERT_TRUE(mic);
  auto virt = probe::ScratchSink::load({.description = own("Mixer 44k"), .rate = 44100});
  ASSERT_TRUE(virt.ok()) << virt.error();
  Monitor mon(virt.value()->description());
  ASSERT_TRUE(mon.ok());
  Mixer m;
  ASSERT_EQ(error_of(m.configure(mic->name(), virt.value()->description())), "<success>");
  EXPECT_GT(mon.heard(440), kTruePitch) << "the microphone";
  // The clip alone, so that its pitch is read without the microphone's tone.
  ASSERT_EQ(error_of(m.configure(std::nullopt, virt.value()->description())), "<success>");
  ASSERT_EQ(error_of(m.play(fixture("clip_1k.wav"))), "<success>");
  EXPECT_GT(mon.heard(1000), kTruePitch) << "the clip";
}

}  // namespace
