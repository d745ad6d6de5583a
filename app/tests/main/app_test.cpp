// The shell inside a running application core, with the real engine and mixer threads on the
// test desktop's sound server: setup_app, invoke_handler over the application's states and task
// runtime, the answers of the real workers, and events on their way to the page. The event loop
// is scripted (no window): the test runs what is posted to it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "main/dispatcher.h"
#include "main/hotkeys.h"
#include "main/workers.h"
#include "platform/framework/core.h"
#include "platform/framework/ipc.h"
#include "support/audio_probe.h"
#include "support/eventually.h"
#include "support/scripted_loop.h"

namespace brimtala {
namespace {

using framework::Json;

// Only the variable's presence is checked, not its value; when it is unset, every RunningShell
// test and the sink listing are skipped.
bool on_test_desktop() { return std::getenv("BRIMTALA_TEST_DESKTOP") != nullptr; }

using test::ScriptedLoop;

#ifdef _WIN32
// Wine lists the endpoints once per process: the scratch sinks get names known ahead, and are
// listed before the first test.
const std::string kScratchSink = "Shell Sink " + std::to_string(::_getpid());
// Every scratch sink loaded with these options takes the one description listed ahead, which
// carries the process id so that test processes running side by side do not collide.
probe::ScratchSink::Options scratch_options() { return {.description = kScratchSink}; }

class ListAhead : public testing::Environment {
 public:
  // Runs once before the first test, so the sink's name is already listed when a test loads it;
  // off the test desktop it does nothing, as the tests skip there too.
  void SetUp() override {
    if (!on_test_desktop()) return;
    Status s = probe::list_ahead({kScratchSink});
    ASSERT_TRUE(s.ok()) << s.error();
  }
};
// Registering at namespace scope makes gtest set the environment up before the first test; gtest
// takes ownership of the object.
testing::Environment* const kListAhead = testing::AddGlobalTestEnvironment(new ListAhead);
#else
// Outside Windows the scratch sink keeps its default options.
probe::ScratchSink::Options scratch_options() { return {}; }
#endif

// A 440 Hz tone, 0.3 s unless told, 16-bit stereo PCM at 44.1 kHz.
std::string write_tone_wav(const std::string& path, uint32_t tenths = 3) {
  // With the default three tenths: frames = 44100 × 3 / 10 = 13230, and data = 13230 × 2 channels
  // × 2 bytes = 52920 bytes.
  const uint32_t rate = 44100, frames = rate * tenths / 10;
  const uint16_t channels = 2, bits = 16;
  const uint32_t data = frames * channels * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // A 44-byte header: the RIFF size is 36 plus the data length, then a 16-byte fmt chunk with
  // format 1 (PCM), byte rate 44100 × 4 = 176400 and block align 4, then the data chunk.
  f.write("RIFF", 4), u32(36 + data), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(channels);
  u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(bits), f.write("data", 4), u32(data);
  for (uint32_t i = 0; i < frames; ++i) {
    // An amplitude of 12000 out of 32767 keeps the tone near a third of full scale; the same
    // sample goes to both channels.
    auto s = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    u16(static_cast<uint16_t>(s)), u16(static_cast<uint16_t>(s));
  }
  return path;
}

// Keeps the lines that begin with prefix, in order; a last line without a newline still counts, a
// trailing newline adds no empty line, and empty text gives an empty list.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // rfind anchored at 0 can only match at the start, so this is a starts-with test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

class RunningShell : public ::testing::Test {
 protected:
  // Builds the core by hand with one window labelled main and a capability naming that window and
  // plugin:event|listen, which listen relies on; no plugins are loaded.
  void SetUp() override {
    if (!on_test_desktop()) GTEST_SKIP() << "needs scripts/test-desktop";
    framework::AppConfig cfg;
    cfg.identifier = "studio.olvren.brimtala";
    framework::WindowConfig w;
    w.label = "main";
    cfg.windows.push_back(w);
    cfg.capabilities.push_back({"default", {"main"}, true, {"plugin:event|listen"}});
    core_ = std::make_shared<framework::AppCore>(std::move(cfg),
                                                 std::vector<std::unique_ptr<framework::Plugin>>{},
                                                 invoke_handler, setup_app);
    // loop_ is borrowed: ownership moves into the core on attach, so the pointer is valid only
    // while core_ lives.
    auto loop = std::make_unique<ScriptedLoop>();
    loop_ = loop.get();
    core_->attach(std::move(loop));
    // HotkeyMap must be in place before any shortcut arrives; without it a press ends the process,
    // as the death test below shows.
    core_->add_state(typeid(HotkeyMap), std::make_shared<HotkeyMap>());
    // run_setup runs setup_app, which puts in place the engine and mixer senders that the commands
    // go through.
    Status setup = core_->run_setup();
    ASSERT_TRUE(setup.ok()) << setup.error();
  }

  // Dispatches a page call as the event loop would, and waits for its answer.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    // The promise is shared with the responder so it stays alive if a worker answers after call
    // has stopped waiting.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answered = promise->get_future();
    framework::Responder r([promise](Result<Json> a) { promise->set_value(std::move(a)); });
    // The call comes from window main, the only window configured.
    core_->dispatch(framework::Invoke{name, std::move(args), std::move(r), "main", true});
    // A call left unanswered for 20 s becomes an error naming the command instead of hanging the
    // test.
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return Err{"no answer to " + name};
    return answered.get();
  }

  // Folds either outcome into one comparable string, such as "ok null" or "err" followed by the
  // message.
  static std::string text(const Result<Json>& r) {
    return r.ok() ? "ok " + r.value().dump() : "err " + r.error();
  }

  void listen(const std::string& event) {
    auto r = call("plugin:event|listen", {{"event", event}});
    ASSERT_TRUE(r.ok()) << text(r);
  }

  // Runs the loop's posted work until the page has been sent `script`.
  bool page_gets(const std::string& script) {
    // Polls every 5 ms for up to 20 s; posted work runs only when this calls run_posted, so events
    // reach the page's scripts only while a test waits here. Scripts are compared whole.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      loop_->run_posted();
      for (const auto& s : loop_->scripts)
        if (s == script) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Each call rewrites the same file in the test's temporary directory.
  std::string tone() { return write_tone_wav(::testing::TempDir() + "shell-tone.wav"); }

  // The fixture's reference can be the last one, which lets the release test observe the core's
  // destruction.
  std::shared_ptr<framework::AppCore> core_;
  ScriptedLoop* loop_ = nullptr;
};

TEST_F(RunningShell, SetupManagesBothSendersAndTheWorkersAnswer) {
  framework::AppHandle app = core_->handle();
  // Both senders come from setup_app alone; the fixture adds only HotkeyMap.
  EXPECT_NE(app.state<EngineSender>(), nullptr);
  EXPECT_NE(app.state<MixerSender>(), nullptr);

  auto devices = call("get_output_devices");
  ASSERT_TRUE(devices.ok()) << text(devices);
  ASSERT_TRUE(devices.value().is_array()) << devices.value().dump();
  auto names = devices.value().get<std::vector<std::string>>();
  // When the endpoint list is fixed per process, only the count of each name is checked, not the
  // order.
  if (probe::endpoints_fixed_per_process()) {
    // Wine's order is its own, duplicates kept, with Wine's endpoint that follows the default.
    for (const auto& want : {"PulseAudio", "Speakers", "Headphones", "CABLE Input", "Studio S32"}) {
      // The desktop has two sinks described as CABLE Input, so that name must appear twice.
      const long copies = std::string(want) == "CABLE Input" ? 2 : 1;
      EXPECT_EQ(std::count(names.begin(), names.end(), want), copies) << want;
    }
    for (const auto& n : names) {
      EXPECT_NE(n.rfind("Monitor of ", 0), 0u) << n;
      EXPECT_NE(n, "Sine source at 440 Hz");
    }
    return;
  }
  // The test desktop's sinks come first, by index; a scratch sink that a test running meanwhile
  // plugged in may follow them. Monitors and the microphone never appear.
  const std::vector<std::string> desktop = {"Speakers", "Headphones", "CABLE Input", "CABLE Input",
                                            "Studio S32"};
  ASSERT_GE(names.size(), desktop.size()) << devices.value().dump();
  // Only the first five names are compared, leaving room for a scratch sink that another test
  // plugged in meanwhile.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(desktop.size())), desktop);
  for (const auto& n : names) {
    EXPECT_NE(n.rfind("Monitor of ", 0), 0u) << n;
    EXPECT_NE(n, "Sine source at 440 Hz");
  }
}

TEST_F(RunningShell, PlaySoundPlaysOnTheNamedDeviceAndItsEndReachesThePage) {
  auto sink = probe::ScratchSink::load(scratch_options());
  ASSERT_TRUE(sink.ok()) << sink.error();
  // Recording the sink's monitor shows what was actually played on that device.
  auto monitor = probe::Recorder::start(sink.value()->monitor());
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  // The listener is registered before the play, so the end event has somewhere to go.
  listen("sound-finished");

  auto id = call("play_sound", {{"path", tone()},
                                {"volume", 1},
                                {"primaryDevice", sink.value()->description()},
                                {"mixEnabled", false}});
  ASSERT_TRUE(id.ok()) << text(id);
  ASSERT_TRUE(id.value().is_string());
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(id.value().get<std::string>().size(), 36u);

  EXPECT_TRUE(monitor.value()->wait_for_sound(0.05f, 0).has_value());
  // The id that the call answered is the event's payload, so the page can tell which instance
  // finished.
  EXPECT_TRUE(page_gets(framework::ipc::dispatch_script("sound-finished", id.value())));
}

TEST_F(RunningShell, PlaySoundWithMixingButNoVirtualOutputWritesOneLine) {
  auto sink = probe::ScratchSink::load(scratch_options());
  ASSERT_TRUE(sink.ok()) << sink.error();
  ::testing::internal::CaptureStderr();
  auto id = call("play_sound", {{"path", tone()},
                                {"volume", 0.5},
                                {"primaryDevice", sink.value()->description()},
                                {"mixEnabled", true}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(id.ok()) << text(id);
  // Other lines may come from an earlier test's workers, whose scratch devices went away.
  EXPECT_EQ(lines_starting(err, "Не удалось проиграть звук в микшер: "),
            std::vector<std::string>{
                "Не удалось проиграть звук в микшер: Виртуальный выход не настроен — открой "
                "настройки и укажи микрофон и виртуальное устройство"});
}

TEST_F(RunningShell, AMissingFileFailsWithoutAskingTheMixer) {
  ::testing::internal::CaptureStderr();
  // A null primaryDevice with mixing on: the failed open comes back as the call's error, and no
  // mixer line is logged.
  auto r = call("play_sound", {{"path", "/nonexistent/brimtala.mp3"},
                               {"volume", 1},
                               {"primaryDevice", nullptr},
                               {"mixEnabled", true}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Не удалось открыть файл: ", 0), 0u) << r.error();
  EXPECT_EQ(lines_starting(err, "Не удалось проиграть звук в микшер: "),
            std::vector<std::string>{});
}

TEST_F(RunningShell, TheMixerIsConfiguredAndPlaysTheTestSoundIntoTheVirtualDevice) {
  auto cable = probe::ScratchSink::load(scratch_options());
  ASSERT_TRUE(cable.ok()) << cable.error();
  auto monitor = probe::Recorder::start(cable.value()->monitor());
  ASSERT_TRUE(monitor.ok()) << monitor.error();

  // The mic is the desktop's sine source, so the mixer has a live input while the scratch sink
  // serves as its virtual output.
  auto configured = call("configure_mixer", {{"micDevice", "Sine source at 440 Hz"},
                                             {"virtualDevice", cable.value()->description()}});
  ASSERT_TRUE(configured.ok()) << text(configured);
  EXPECT_EQ(configured.value(), nullptr);
  auto played = call("play_test_sound_mixed");
  ASSERT_TRUE(played.ok()) << text(played);
  EXPECT_EQ(played.value(), nullptr);
  EXPECT_TRUE(monitor.value()->wait_for_sound(0.05f, 0).has_value());

  // Null for both devices closes the mixer; after that the test sound fails with the
  // not-configured error.
  auto closed = call("configure_mixer", {{"micDevice", nullptr}, {"virtualDevice", nullptr}});
  ASSERT_TRUE(closed.ok()) << text(closed);
  EXPECT_EQ(text(call("play_test_sound_mixed")), "err Виртуальный выход не настроен");
}

// A sound the page drops (cut by the next play, whatever becomes of that, or by its device) is
// not heard in the chat either.
enum class Next { MissingFile, DirectPlay, PrimaryUnplugged };
struct NextCase {
  const char* what;
  Next next;
};
// Makes gtest's messages show the case by its name rather than its raw bytes.
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.what; }

class RunningShellCut : public RunningShell, public ::testing::WithParamInterface<NextCase> {};

TEST_P(RunningShellCut, TheVirtualDeviceFallsSilentWithTheSound) {
  if (probe::endpoints_fixed_per_process()) {
    GTEST_SKIP() << "Wine lists the endpoints once per process, one scratch sink known ahead: "
                    "this needs two";
  }
  auto cable = probe::ScratchSink::load({});
  ASSERT_TRUE(cable.ok()) << cable.error();
  // phones is the primary device of every play, and cable is the virtual output the chat would
  // hear.
  auto phones = probe::ScratchSink::load({});
  ASSERT_TRUE(phones.ok()) << phones.error();
  auto monitor = probe::Recorder::start(cable.value()->monitor());
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  auto configured =
      call("configure_mixer", {{"micDevice", nullptr}, {"virtualDevice", cable.value()->description()}});
  ASSERT_TRUE(configured.ok()) << text(configured);
  listen("sound-finished");
  // 100 tenths is 10 s, or 441000 frames, so the clip is still playing when the next step cuts it.
  const std::string ten_seconds = write_tone_wav(::testing::TempDir() + "shell-long.wav", 100);
  auto play = [&](const std::string& path, bool mix) {
    return call("play_sound", {{"path", path},
                               {"volume", 1},
                               {"primaryDevice", phones.value()->description()},
                               {"mixEnabled", mix}});
  };
  auto id = play(ten_seconds, true);
  ASSERT_TRUE(id.ok()) << text(id);
  // The clip must be heard on the cable before the cut, or the later silence would prove nothing.
  ASSERT_TRUE(monitor.value()->wait_for_sound(0.05f, 0).has_value()) << "the clip is not mixed";

  switch (GetParam().next) {
    case Next::MissingFile:
      EXPECT_FALSE(play("/nonexistent/brimtala.mp3", true).ok());
      break;
    case Next::DirectPlay:
      EXPECT_TRUE(play(tone(), false).ok());
      break;
    case Next::PrimaryUnplugged:
      // Unplugging the primary device ends the clip; the test waits for its end event before
      // measuring.
      phones.value()->unload();
      ASSERT_TRUE(page_gets(framework::ipc::dispatch_script("sound-finished", id.value())));
      break;
  }
  // What the cable carries from 0.3 s on, once the stop has had time to reach the device.
  const size_t from = monitor.value()->frames() + 48000 * 3 / 10;
  ASSERT_TRUE(monitor.value()->wait_frames(from + 24000));
  // An RMS below 1e-3 on the first channel counts as silence.
  EXPECT_LT(probe::rms(monitor.value()->channel(0, from, from + 24000)), 1e-3)
      << "the chat still hears the dropped sound";
}

// The name generator uses each case's what, so an instance shows as
// Ways/RunningShellCut.TheVirtualDeviceFallsSilentWithTheSound/ADirectPlay and so on.
INSTANTIATE_TEST_SUITE_P(Ways, RunningShellCut,
                         ::testing::Values(NextCase{"APlayOfAMissingFile", Next::MissingFile},
                                           NextCase{"ADirectPlay", Next::DirectPlay},
                                           NextCase{"ThePrimaryDeviceUnplugged",
                                                    Next::PrimaryUnplugged}),
                         [](const auto& info) { return std::string(info.param.what); });

// The workers stop with the application, not with the process: a stream of theirs left open at
// exit is torn down under a thread that is still using it.
TEST_F(RunningShell, ReleasingTheApplicationEndsItsWorkersAndTheirStreams) {
  auto cable = probe::ScratchSink::load(scratch_options());
  ASSERT_TRUE(cable.ok()) << cable.error();
  auto configured = call("configure_mixer", {{"micDevice", "Sine source at 440 Hz"},
                                             {"virtualDevice", cable.value()->description()}});
  ASSERT_TRUE(configured.ok()) << text(configured);
  // Once configured with a mic, the mixer holds one stream on the virtual device; seeing it first
  // makes the later drop to zero meaningful.
  ASSERT_TRUE(test::eventually([&] { return cable.value()->stream_count() == 1; }))
      << "the mixer plays nothing into the virtual device";
  auto id = call("play_sound", {{"path", tone()},
                                {"volume", 1},
                                {"primaryDevice", cable.value()->description()},
                                {"mixEnabled", true}});
  ASSERT_TRUE(id.ok()) << text(id);

  std::weak_ptr<framework::AppCore> released = core_;
  // Dropping the fixture's reference has to destroy the core on the spot; expiry right after the
  // reset shows that nothing else shared ownership.
  core_.reset();
  EXPECT_TRUE(released.expired()) << "a worker still holds the application";
  // The streams may close a little later, so the count is polled until it reaches zero.
  EXPECT_TRUE(test::eventually([&] { return cable.value()->stream_count() == 0; }))
      << "a worker's stream outlives the application";
}

TEST_F(RunningShell, PlainAnswersThroughTheApplication) {
  struct Case {
    std::string name;
    Json args;
    std::string answer;
  };
  // Each expected answer is the exact text, so a changed message fails here; command names are
  // case-sensitive, which is why Stop_all is not found.
  const std::vector<Case> cases = {
      {"stop_all", Json::object(), "ok null"},
      {"stop_sound", {{"instanceId", "00000000-0000-4000-8000-000000000000"}}, "ok null"},
      {"set_master_volume", {{"volume", 0.5}}, "ok null"},
      {"set_sound_volume",
       {{"instanceId", "x"}},
       "err invalid args `volume` for command "
       "`set_sound_volume`: command set_sound_volume "
       "missing required key volume"},
      {"set_mic_gain", {{"gain", 2}}, "ok null"},
      {"play_test_sound",
       {{"device", "Nowhere at all"}},
       "err Устройство 'Nowhere at all' не найдено"},
      {"Stop_all", Json::object(), "err Command Stop_all not found"},
      {"register_hotkey_cmd",
       {{"shortcut", "Ctrl+KeyA"}, {"soundId", "s"}},
       "err command `register_hotkey_cmd` finds no global shortcut layer"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(call(c.name, c.args)), c.answer) << c.name;

  auto inputs = call("get_input_devices");
  ASSERT_TRUE(inputs.ok()) << text(inputs);
  // The sine source is the desktop's microphone, so it appears among the inputs although it never
  // appears among the outputs.
  EXPECT_NE(std::find(inputs.value().begin(), inputs.value().end(), Json("Sine source at 440 Hz")),
            inputs.value().end());
}

TEST_F(RunningShell, AHotkeyPressReachesThePageWithItsSound) {
  framework::AppHandle app = core_->handle();
  // The shortcut's values serve only as a key: bound here, then passed to on_global_shortcut
  // unchanged.
  const plugins::ParsedShortcut ctrl_a{4, 1062, 38};
  app.state<HotkeyMap>()->bind(ctrl_a, "sound-7");
  listen("hotkey-triggered");
  // A release comes first and then a press; only the press should send the event.
  on_global_shortcut(app, ctrl_a, plugins::ShortcutState::Released);
  on_global_shortcut(app, ctrl_a, plugins::ShortcutState::Pressed);
  EXPECT_TRUE(page_gets(framework::ipc::dispatch_script("hotkey-triggered", "sound-7")));
  // One press, one event: the release sent nothing.
  EXPECT_EQ(std::count(loop_->scripts.begin(), loop_->scripts.end(),
                       framework::ipc::dispatch_script("hotkey-triggered", "sound-7")),
            1);
}

TEST(ShellWithoutHotkeyMapDeathTest, APressEndsTheProcessNamingTheMap) {
  // A core with no states, no handler and no setup, so HotkeyMap is missing when the press
  // arrives.
  auto core = std::make_shared<framework::AppCore>(
      framework::AppConfig{}, std::vector<std::unique_ptr<framework::Plugin>>{}, nullptr, nullptr);
  // The death output is matched against brimtala::HotkeyMap, so the process must name the missing
  // state as it ends.
  EXPECT_DEATH(on_global_shortcut(core->handle(), plugins::ParsedShortcut{4, 1062, 38},
                                  plugins::ShortcutState::Pressed),
               "brimtala::HotkeyMap");
}

}  // namespace
}  // namespace brimtala
