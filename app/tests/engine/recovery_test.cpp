// The engine when its devices or its sound server go away under a playing sound and come back:
// the answers while they are gone, a sound that reaches the device afterwards, and the events.
// These tests unplug the desktop's own devices and restart its server, so they run alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#endif
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine_harness.h"
#include "monitor_recorder.h"
#include "support/audio_probe.h"
#include "support/sound_server.h"

namespace brimtala::test {
namespace {

using namespace std::chrono;

constexpr double kSoundRms = 0.02;
constexpr auto kWait = 5000ms;

enum class Loss { UnplugHeadphones, UnplugDefault, RestartServer };

struct LossCase {
  const char* what;
  Loss loss;
  std::optional<std::string> device;  // what the sounds ask for; absent: the default
  // The device whose monitor hears the sound before and after.
  const char* heard_before;
  const char* heard_after;
};

std::ostream& operator<<(std::ostream& os, const LossCase& c) { return os << c.what; }

class EngineRecovery : public testing::TestWithParam<LossCase> {
 protected:
  void TearDown() override {
    // Whatever a row unplugged or stopped, the next one starts from the desktop as it was.
    ASSERT_TRUE(probe::restart_sound_server().ok());
  }

  Result<std::string> play(EngineUnderTest& engine, const std::optional<std::string>& device) {
    return engine.play(engine_fixture("level_1k.wav"), device);
  }

  void expect_heard(const char* sink, EngineUnderTest& engine,
                    const std::optional<std::string>& device) {
    MonitorRecorder mon(sink);
    ASSERT_TRUE(mon.ok()) << mon.error();
    auto r = play(engine, device);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(mon.wait_for_sound(0, kSoundRms, kWait)) << "nothing reached " << sink;
    auto t = engine.play_test(device);
    EXPECT_TRUE(t.ok()) << t.error();
  }
};

TEST_P(EngineRecovery, AnswersWhileGoneAndPlaysOnceBack) {
  const LossCase& c = GetParam();
  if (!std::getenv("BRIMTALA_DESKTOP_CTL")) GTEST_SKIP() << "needs scripts/test-desktop";
  EngineUnderTest engine;

  std::string first_id;
  {
    MonitorRecorder mon(c.heard_before);
    ASSERT_TRUE(mon.ok()) << mon.error();
    auto r = play(engine, c.device);
    ASSERT_TRUE(r.ok()) << r.error();
    first_id = r.value();
    ASSERT_TRUE(mon.wait_for_sound(0, kSoundRms, kWait));
  }

  std::optional<probe::UnpluggedSink> unplugged;
  switch (c.loss) {
    case Loss::UnplugHeadphones: {
      auto u = probe::UnpluggedSink::unplug("headphones");
      ASSERT_TRUE(u.ok()) << u.error();
      unplugged = std::move(u).value();
      break;
    }
    case Loss::UnplugDefault: {
      auto u = probe::UnpluggedSink::unplug("speakers");
      ASSERT_TRUE(u.ok()) << u.error();
      ASSERT_TRUE(probe::pactl("set-default-sink headphones").ok());
      break;
    }
    case Loss::RestartServer:
      ASSERT_TRUE(probe::stop_sound_server().ok());
      break;
  }

  // The sound on the lost stream can never end by itself: it is finished, once.
  ASSERT_TRUE(engine.emitter().wait_for_count(1, kWait)) << "no sound-finished";

  switch (c.loss) {
    case Loss::UnplugHeadphones: {
      // Wine keeps the endpoint listed: it is found and cannot be opened.
      const std::string gone = probe::endpoints_fixed_per_process()
                                   ? std::string(audio::text::kDeviceGone)
                                   : "Устройство 'Headphones' не найдено";
      auto r = play(engine, c.device);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), gone);
      auto t = engine.play_test(c.device);
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), gone);
      ASSERT_TRUE(unplugged->plug_back().ok());
      break;
    }
    case Loss::UnplugDefault:
      break;  // the default is already another device
    case Loss::RestartServer: {
      auto r = play(engine, c.device);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind("A backend-specific error has occurred: ", 0), 0u) << r.error();
      // Wine's list stays as it was made.
      if (!probe::endpoints_fixed_per_process()) {
        EXPECT_TRUE(engine.output_devices().empty());
      }
      ASSERT_TRUE(probe::start_sound_server().ok());
      break;
    }
  }

  expect_heard(c.heard_after, engine, c.device);
  engine.settle();
  auto events = engine.emitter().events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sound-finished");
  EXPECT_EQ(events[0].payload, first_id);
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i].payload, first_id) << "the lost sound finished twice";
  }
}

INSTANTIATE_TEST_SUITE_P(
    TestDesktop, EngineRecovery,
    testing::Values(LossCase{"HeadphonesUnpluggedAndBack", Loss::UnplugHeadphones, "Headphones",
                             "Headphones", "Headphones"},
                    LossCase{"DefaultUnpluggedAnotherMadeDefault", Loss::UnplugDefault,
                             std::nullopt, "Speakers", "Headphones"},
                    LossCase{"ServerRestartedNamedDevice", Loss::RestartServer, "Headphones",
                             "Headphones", "Headphones"},
                    LossCase{"ServerRestartedDefaultDevice", Loss::RestartServer, std::nullopt,
                             "Speakers", "Speakers"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- sounds that are not regular files --------------------------------------------------------
// Pipes, sockets and device files are POSIX's.
#ifndef _WIN32

TEST(EngineNotAFile, RefusedAtOnceAndTheNextSoundPlays) {
  if (!std::getenv("BRIMTALA_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/test-desktop";
  const auto dir =
      std::filesystem::temp_directory_path() / ("brimtala-engine-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "pipe.mp3").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (dir / "sock.mp3").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  sock.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto sink =
      probe::ScratchSink::load({.description = "Engine NotAFile " + std::to_string(getpid())});
  ASSERT_TRUE(sink.ok()) << sink.error();
  const std::string device = sink.value()->description();
  EngineUnderTest engine;
  const std::string open_text = "Не удалось открыть файл: ";
  const std::string not_regular = open_text + "Not a regular file (a pipe, socket or device)";
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {fifo, not_regular},           {dir.string(), open_text + "Is a directory (os error 21)"},
      {sock, not_regular},           {"/dev/zero", not_regular},
      {"/dev/urandom", not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A Play blocked in an open never answers: the harness fails it at its deadline.
    auto r = engine.play(c.path, device);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.answer);
    MonitorRecorder mon(device);
    ASSERT_TRUE(mon.ok()) << mon.error();
    auto next = engine.play(engine_fixture("short_1k.wav"), device);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(mon.wait_for_sound(0, kSoundRms, kWait)) << "the sound after it is not heard";
  }
  ::close(listener);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace brimtala::test
