// The command layer end to end below the window: a call goes into `dispatch` with real channels,
// recording workers answer from a script, and the test reads the answer, what each worker was
// asked, and standard error.
#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "recording_worker.h"
#include "scripted_shortcuts.h"
#include "task_runner.h"

namespace brimtala {
namespace {

using testing::answer;
using testing::drop;
using testing::fail;
using testing::hold;
using testing::RecordingWorker;
using testing::Reply;

// Open gives a sender plus a recording worker that reads the receiver. Closed gives a sender whose
// receiver is dropped at once, so every send fails with kClosedSend. Unmanaged returns before any
// channel exists, which leaves the sender pointer null, and the rows expect the dispatcher to
// answer "state ... is not managed".
enum class Channel { Open, Closed, Unmanaged };

// The error text the rows expect when a send goes to a channel whose receiver is gone, as with
// Channel::Closed.
constexpr const char* kClosedSend = "sending on a closed channel";
// The error text the rows expect when the worker read the request but its script said drop(), so
// the reply never came.
constexpr const char* kLost = "channel closed";
// A mixer failure text used by the row that checks that a mixer error during play_sound reaches
// standard error and not the answer.
constexpr const char* kNoVirtual =
    "Виртуальный выход не настроен — открой настройки и укажи микрофон и виртуальное устройство";

// An answer as the page would see it.
struct Answer {
  // ok decides which of value and error carries the answer. The other keeps its default (null or
  // empty), so the defaulted == can compare whole answers.
  bool ok = true;
  Json value;
  std::string error;
  bool operator==(const Answer&) const = default;
};
// These build answers exactly as make_call's responder does: value() leaves error empty and
// error() leaves value null, so expected and received answers compare equal field by field.
Answer value(Json v) { return {true, std::move(v), {}}; }
Answer error(std::string text) { return {false, nullptr, std::move(text)}; }

// GoogleTest finds this overload for failure messages and prints `ok <json>` or `err "<text>"`
// instead of raw bytes.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "ok " + a.value.dump() : "err \"" + a.error + "\"");
}

// Expected text for a key that is present but has the wrong type or range. For example,
// arg_error("volume", "set_master_volume", "invalid type: null, expected f32") gives "invalid args
// `volume` for command `set_master_volume`: invalid type: null, expected f32".
std::string arg_error(const std::string& key, const std::string& command,
                      const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// The reason repeats the command and the key. missing("path", "play_sound") gives "invalid args
// `path` for command `play_sound`: command play_sound missing required key path".
std::string missing(const std::string& key, const std::string& command) {
  return arg_error(key, command, "command " + command + " missing required key " + key);
}

// One process with its two workers, as the dispatcher sees it.
class Harness {
 public:
  // Each worker's channel is set up according to its Channel state and gets its own script of
  // replies. Every harness has a fresh hotkey map and shortcut layer, so no case sees another's
  // bindings.
  Harness(Channel engine, Channel mixer, std::vector<Reply> engine_script,
          std::vector<Reply> mixer_script)
      : hotkeys_(std::make_shared<HotkeyMap>()),
        layer_(std::make_shared<testing::ScriptedShortcutLayer>()) {
    open(engine, engine_, engine_worker_, std::move(engine_script));
    open(mixer, mixer_, mixer_worker_, std::move(mixer_script));
  }

  // Tests call finish themselves and the destructor calls it again, so finish must tolerate a
  // second run. The destructor call also covers tests that leave early through a failed ASSERT.
  ~Harness() { finish(); }

  // Each accessor is a lambda that reads the harness member when the dispatcher asks, so an
  // Unmanaged side yields a null pointer. spawn hands tasks to tasks_, where tests can count and
  // join them. The lambdas capture this, so the harness must outlive every spawned task, which
  // finish ensures by joining them.
  CommandContext context() {
    return CommandContext{
        .engine = [this] { return engine_; },
        .mixer = [this] { return mixer_; },
        .hotkeys = [this] { return hotkeys_; },
        .shortcut_layer = [this] { return layer_; },
        .spawn = tasks_.spawner(),
    };
  }

  // Lets every task finish, closes both channels and waits for the workers to read them out,
  // so that the logs hold everything that was ever sent.
  void finish() {
    // Held replies are released first: a task waiting on a held reply would never end, and
    // join_all would block forever.
    if (engine_worker_) engine_worker_->release_held();
    if (mixer_worker_) mixer_worker_->release_held();
    // Tasks are joined before the harness drops its senders, so every request a task still sends
    // lands in the workers' logs before the channels close.
    tasks_.join_all();
    engine_.reset();
    mixer_.reset();
    // The workers are joined last, after their channels have closed, so each has read out
    // everything that was sent.
    if (engine_worker_) engine_worker_->join();
    if (mixer_worker_) mixer_worker_->join();
  }

  // Empty when no worker exists, which is the Closed and Unmanaged cases, so rows write {} for
  // that side.
  std::vector<std::string> engine_log() const {
    return engine_worker_ ? engine_worker_->log() : std::vector<std::string>{};
  }
  std::vector<std::string> mixer_log() const {
    return mixer_worker_ ? mixer_worker_->log() : std::vector<std::string>{};
  }
  // Which worker each request went to, in the order they were sent ("engine", "mixer"): each
  // worker reads its own channel on its own thread, so only the sending side sees this order.
  std::vector<std::string> sent() const {
    // Locked because the channel hook that appends to sent_ runs on whichever thread sends, either
    // the test thread or a task thread.
    std::lock_guard lock(sent_mu_);
    return sent_;
  }
  // Null unless the engine channel was made Open.
  RecordingWorker<EngineCommand>* engine_worker() { return engine_worker_.get(); }
  testing::TaskRunner& tasks() { return tasks_; }
  HotkeyMap& hotkeys() { return *hotkeys_; }
  testing::ScriptedShortcutLayer& layer() { return *layer_; }

 private:
  // Builds one side's channel. The hook given to sync::channel records which worker each send went
  // to, and that record is what sent() returns.
  template <class Command, class Sender>
  void open(Channel state, std::shared_ptr<Sender>& sender,
            std::unique_ptr<RecordingWorker<Command>>& worker, std::vector<Reply> script) {
    // Unmanaged stops here, before any channel exists, so the sender stays null.
    if (state == Channel::Unmanaged) return;
    // The recorded name comes from the command type, so the engine channel records "engine" and
    // the mixer channel records "mixer".
    const char* to = std::is_same_v<Command, EngineCommand> ? "engine" : "mixer";
    // Several tasks may send at once, so the hook appends under sent_mu_.
    auto [tx, rx] = sync::channel<Command>([this, to] {
      std::lock_guard lock(sent_mu_);
      sent_.push_back(to);
    });
    // The sender is made for Closed as well as Open, so the dispatcher finds the state managed and
    // only the send itself fails.
    sender = std::make_shared<Sender>(Sender{std::move(tx)});
    if (state == Channel::Open)
      worker = std::make_unique<RecordingWorker<Command>>(std::move(rx), std::move(script));
    // Closed: the receiver goes out of scope here, as when its thread has ended.
  }

  // Sender pointers are null for Unmanaged. The worker pointers below are null unless the channel
  // is Open.
  std::shared_ptr<EngineSender> engine_;
  std::shared_ptr<MixerSender> mixer_;
  std::unique_ptr<RecordingWorker<EngineCommand>> engine_worker_;
  std::unique_ptr<RecordingWorker<MixerCommand>> mixer_worker_;
  std::shared_ptr<HotkeyMap> hotkeys_;
  std::shared_ptr<testing::ScriptedShortcutLayer> layer_;
  testing::TaskRunner tasks_;
  // Mutable so that the const sent() can lock it.
  mutable std::mutex sent_mu_;
  std::vector<std::string> sent_;
};

// A call whose answer the test can wait for.
struct Call {
  // The responder inside invoke fulfils answered, so waiting on the future waits for the
  // dispatcher's answer.
  framework::Invoke invoke;
  std::future<Answer> answered;
};
// The promise is held through a shared_ptr captured by the responder, so it stays valid after
// make_call returns and wherever the responder is moved. A std::promise accepts only one value, so
// a second answer to the same call would throw.
Call make_call(std::string name, Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  framework::Responder responder([promise](Result<Json> r) {
    // A successful Result becomes value(...), and any error becomes error(text) with its message
    // unchanged.
    promise->set_value(r ? value(std::move(r).value()) : error(r.error()));
  });
  return Call{
      framework::Invoke{std::move(name), std::move(args), std::move(responder), "main", true},
      std::move(future)};
}

// One table case. Positional rows fill fields in declaration order, so this order matters. For
// example, Row{"StopAllIgnoresAnEndedMixer", "stop_all", {}, value(nullptr), {"StopAll"}, {},
// Channel::Open, Channel::Closed} leaves the engine open and the mixer closed.
struct Row {
  std::string label;
  std::string name;
  Json args;
  Answer expected;
  std::vector<std::string> engine_log;
  std::vector<std::string> mixer_log;
  // Both sides default to Open, so rows name only the side that has ended or is unmanaged.
  Channel engine = Channel::Open;
  Channel mixer = Channel::Open;
  // An empty script suits commands whose worker is not expected to reply.
  std::vector<Reply> engine_script = {};
  std::vector<Reply> mixer_script = {};
  // Compared exactly, so an empty value means nothing at all may be written to standard error
  // during the row.
  std::string stderr_text = "";
  std::vector<std::string> sent = {};  // the order of `Harness::sent`, for the rows it matters to
};

// Prints only the label, which is also the generated test name, instead of dumping the whole row.
void PrintTo(const Row& r, std::ostream* os) { *os << r.label; }

class DispatcherTable : public ::testing::TestWithParam<Row> {};

// Dispatches the row's call, requires an immediate command to be answered already, and waits for
// the answer. It then finishes the harness so the logs are complete, and compares the answer, both
// logs, standard error and, when given, the send order.
TEST_P(DispatcherTable, AnswersAndAsksTheWorkers) {
  const Row& row = GetParam();
  Harness h(row.engine, row.mixer, row.engine_script, row.mixer_script);
  Call call = make_call(row.name, row.args);

  ::testing::internal::CaptureStderr();
  bool handled = dispatch(call.invoke, h.context());
  // *command is dereferenced only when handled is true. This relies on dispatch handling only
  // names that match_command knows.
  std::optional<Command> command = match_command(row.name);
  // This runs before ASSERT_TRUE(handled). An unhandled call skips it through the short-circuit
  // and then fails the assertion on the next line.
  if (handled && !is_awaiting(*command)) {
    // An immediate command is answered inside the dispatcher call.
    EXPECT_EQ(call.answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  ASSERT_TRUE(handled);
  // A ten-second bound turns a lost answer into a failure instead of a hung test.
  ASSERT_EQ(call.answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Answer got = call.answered.get();
  // Finish comes before reading logs and standard error: play_sound sends its mixer request only
  // after the engine has answered, so logs read earlier could miss that line.
  h.finish();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(got, row.expected);
  EXPECT_EQ(h.engine_log(), row.engine_log);
  EXPECT_EQ(h.mixer_log(), row.mixer_log);
  EXPECT_EQ(err, row.stderr_text);
  // Send order is checked only for rows that list it, since only those rows are about the order
  // between the two workers.
  if (!row.sent.empty()) {
    EXPECT_EQ(h.sent(), row.sent);
  }
}

// The duplicate "CABLE Input" shows that the answer passes the engine's list on as given, repeats
// included.
const Json kNames = Json::array({"Speakers", "Headphones", "CABLE Input", "CABLE Input"});
// Base arguments for play_sound. with() and without() take the base by value, so each row changes
// its own copy and kPlay itself never changes.
const Json kPlay = {
    {"path", "/s/a.mp3"}, {"volume", 0.5}, {"primaryDevice", "Headphones"}, {"mixEnabled", false}};
Json with(Json base, const std::string& key, Json v) {
  base[key] = std::move(v);
  return base;
}
Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}
// The engine log line that kPlay produces. The mixer line carries only the path and volume, not
// the device.
const std::string kPlayLine = "Play path=/s/a.mp3 device=Headphones volume=0.5";
const std::string kMixLine = "PlayMixed path=/s/a.mp3 volume=0.5";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ImmediateCommands, DispatcherTable,
    ::testing::Values(
        Row{.label = "StopAllStopsTheMixerThenTheEngine", .name = "stop_all",
            .args = Json::object(), .expected = value(nullptr), .engine_log = {"StopAll"},
            .mixer_log = {"StopMixed"}, .sent = {"mixer", "engine"}},
        Row{"StopAllIgnoresAnEndedMixer", "stop_all", Json::object(), value(nullptr),
            {"StopAll"}, {}, Channel::Open, Channel::Closed},
        Row{"StopAllFailsWhenTheEngineHasEnded", "stop_all", Json::object(), error(kClosedSend),
            {}, {"StopMixed"}, Channel::Closed, Channel::Open},
        Row{"StopAllFailsWhenBothHaveEnded", "stop_all", Json::object(), error(kClosedSend), {},
            {}, Channel::Closed, Channel::Closed},
        Row{.label = "StopSoundEndsTheClipThenTheSoundWhateverTheId", .name = "stop_sound",
            .args = {{"instanceId", "no-such-id"}}, .expected = value(nullptr),
            .engine_log = {"Stop id=no-such-id"}, .mixer_log = {"StopMixed"},
            .sent = {"mixer", "engine"}},
        Row{"StopSoundIgnoresAnEndedMixer", "stop_sound", {{"instanceId", "x"}}, value(nullptr),
            {"Stop id=x"}, {}, Channel::Open, Channel::Closed},
        Row{"StopSoundFailsWhenTheEngineHasEnded", "stop_sound", {{"instanceId", "x"}},
            error(kClosedSend), {}, {"StopMixed"}, Channel::Closed},
        Row{"SetSoundVolumeSendsIdAndVolume", "set_sound_volume",
            {{"instanceId", "id-7"}, {"volume", 0.25}}, value(nullptr),
            {"SetVolume id=id-7 volume=0.25"}, {}},
        Row{"SetSoundVolumeWithoutIdNamesTheKey", "set_sound_volume", {{"volume", 0.25}},
            error(missing("instanceId", "set_sound_volume")), {}, {}},
        Row{"SetSoundVolumeReadsTheIdBeforeTheVolume", "set_sound_volume", {{"volume", "x"}},
            error(missing("instanceId", "set_sound_volume")), {}, {}},
        Row{"SetSoundVolumeFailsWhenTheEngineHasEnded", "set_sound_volume",
            {{"instanceId", "a"}, {"volume", 1}}, error(kClosedSend), {}, {}, Channel::Closed},
        Row{"SetMasterVolumeTakesAnIntegerAsFloat", "set_master_volume", {{"volume", 1}},
            value(nullptr), {"SetMaster volume=1"}, {}},
        Row{"SetMasterVolumeIsNotClampedHere", "set_master_volume", {{"volume", 5}},
            value(nullptr), {"SetMaster volume=5"}, {}},
        Row{"SetMasterVolumeRoundsToTheNearestFloat", "set_master_volume", {{"volume", 0.1}},
            value(nullptr), {"SetMaster volume=0.100000001"}, {}},
        Row{"SetMasterVolumeRefusesAStringOfDigits", "set_master_volume", {{"volume", "1"}},
            error(arg_error("volume", "set_master_volume",
                            "invalid type: string \"1\", expected f32")),
            {}, {}},
        Row{"SetMasterVolumeRefusesAValueBeyondFloat", "set_master_volume", {{"volume", 1e300}},
            error(arg_error("volume", "set_master_volume",
                            "invalid value: floating point 1e+300, expected f32 (out of its "
                            "range)")),
            {}, {}},
        Row{"SetMasterVolumeRefusesNull", "set_master_volume", {{"volume", nullptr}},
            error(arg_error("volume", "set_master_volume", "invalid type: null, expected f32")),
            {}, {}},
        Row{"SetMasterVolumeIgnoresExtraKeys", "set_master_volume",
            {{"volume", 0.5}, {"other", "x"}, {"Volume", 9}}, value(nullptr),
            {"SetMaster volume=0.5"}, {}},
        Row{"SetMicGainSendsTheGain", "set_mic_gain", {{"gain", 1.5}}, value(nullptr), {},
            {"SetMicGain gain=1.5"}},
        Row{"SetMicGainFailsWhenTheMixerHasEnded", "set_mic_gain", {{"gain", 1.5}},
            error(kClosedSend), {}, {}, Channel::Open, Channel::Closed},
        Row{"SetMicGainRefusesABoolean", "set_mic_gain", {{"gain", true}},
            error(arg_error("gain", "set_mic_gain", "invalid type: boolean true, expected f32")),
            {}, {}},
        Row{"StopSoundRefusesANumericId", "stop_sound", {{"instanceId", 12}},
            error(arg_error("instanceId", "stop_sound",
                            "invalid type: integer 12, expected a string")),
            {}, {}},
        Row{"AnUnmanagedStateNamesParameterAndCommand", "stop_all", Json::object(),
            error("state `mixer` of command `stop_all` is not managed"), {}, {}, Channel::Open,
            Channel::Unmanaged},
        Row{"StatesAreReadBeforeArguments", "set_mic_gain", Json::object(),
            error("state `mixer` of command `set_mic_gain` is not managed"), {}, {},
            Channel::Open, Channel::Unmanaged}),
    [](const auto& info) { return info.param.label; });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AwaitingCommands, DispatcherTable,
    ::testing::Values(
        Row{"GetOutputDevicesListsTheEnginesNames", "get_output_devices", Json::object(),
            value(kNames), {"GetOutputDevices"}, {}, Channel::Open, Channel::Open,
            {answer(kNames)}},
        Row{"GetOutputDevicesAnswersAnEmptyList", "get_output_devices", Json::object(),
            value(Json::array()), {"GetOutputDevices"}, {}, Channel::Open, Channel::Open,
            {answer(Json::array())}},
        Row{"GetOutputDevicesLostAnswer", "get_output_devices", Json::object(), error(kLost),
            {"GetOutputDevices"}, {}, Channel::Open, Channel::Open, {drop()}},
        Row{"GetOutputDevicesEndedEngine", "get_output_devices", Json::object(),
            error(kClosedSend), {}, {}, Channel::Closed},
        Row{"GetOutputDevicesUnmanagedEngine", "get_output_devices", Json::object(),
            error("state `engine` of command `get_output_devices` is not managed"), {}, {},
            Channel::Unmanaged},
        Row{.label = "PlaySoundWithoutMixingEndsTheClipThenPlaysOnlyOnTheEngine",
            .name = "play_sound", .args = kPlay, .expected = value("id-1"),
            .engine_log = {kPlayLine}, .mixer_log = {"StopMixed"},
            .engine_script = {answer("id-1")}, .sent = {"mixer", "engine"}},
        Row{"PlaySoundPassesTheVolumeAsReceived", "play_sound",
            with(with(kPlay, "volume", 1.5), "mixEnabled", true), value("id-1"),
            {"Play path=/s/a.mp3 device=Headphones volume=1.5"},
            {"StopMixed", "PlayMixed path=/s/a.mp3 volume=1.5"}, Channel::Open, Channel::Open,
            {answer("id-1")}},
        Row{"PlaySoundNullDeviceIsTheDefault", "play_sound", with(kPlay, "primaryDevice", nullptr),
            value("id-1"), {"Play path=/s/a.mp3 device=none volume=0.5"}, {"StopMixed"},
            Channel::Open,
            Channel::Open, {answer("id-1")}},
        Row{.label = "PlaySoundEndsTheClipThenMixesAfterTheEngineAnswered",
            .name = "play_sound", .args = with(kPlay, "mixEnabled", true),
            .expected = value("id-1"), .engine_log = {kPlayLine},
            .mixer_log = {"StopMixed", kMixLine}, .engine_script = {answer("id-1")},
            .mixer_script = {answer()}, .sent = {"mixer", "engine", "mixer"}},
        Row{"PlaySoundEngineErrorEndsTheClipAndMixesNothing", "play_sound",
            with(kPlay, "mixEnabled", true),
            error("Не удалось открыть файл: No such file or directory (os error 2)"), {kPlayLine},
            {"StopMixed"}, Channel::Open, Channel::Open,
            {fail("Не удалось открыть файл: No such file or directory (os error 2)")}},
        Row{"PlaySoundMixerErrorGoesToStderrOnly", "play_sound", with(kPlay, "mixEnabled", true),
            value("id-1"), {kPlayLine}, {"StopMixed", kMixLine}, Channel::Open, Channel::Open,
            {answer("id-1")}, {fail(kNoVirtual)},
            std::string("Не удалось проиграть звук в микшер: ") + kNoVirtual + "\n"},
        Row{"PlaySoundLostMixerAnswerIsNotReported", "play_sound",
            with(kPlay, "mixEnabled", true), value("id-1"), {kPlayLine}, {"StopMixed", kMixLine},
            Channel::Open, Channel::Open, {answer("id-1")}, {drop()}},
        Row{"PlaySoundEndedMixerIsNotReported", "play_sound", with(kPlay, "mixEnabled", true),
            value("id-1"), {kPlayLine}, {}, Channel::Open, Channel::Closed, {answer("id-1")}},
        Row{"PlaySoundLostEngineAnswer", "play_sound", with(kPlay, "mixEnabled", true),
            error(kLost), {kPlayLine}, {"StopMixed"}, Channel::Open, Channel::Open, {drop()}},
        Row{"PlaySoundEndedEngine", "play_sound", with(kPlay, "mixEnabled", true),
            error(kClosedSend), {}, {"StopMixed"}, Channel::Closed},
        Row{"PlaySoundWithoutMixEnabledIsRefusedByItsTask", "play_sound",
            without(kPlay, "mixEnabled"), error(missing("mixEnabled", "play_sound")), {}, {}},
        Row{"PlaySoundRefusesOneAsBoolean", "play_sound", with(kPlay, "mixEnabled", 1),
            error(arg_error("mixEnabled", "play_sound",
                            "invalid type: integer 1, expected a boolean")),
            {}, {}},
        Row{"PlaySoundRefusesANumericDevice", "play_sound", with(kPlay, "primaryDevice", 3),
            error(arg_error("primaryDevice", "play_sound",
                            "invalid type: integer 3, expected a string or null")),
            {}, {}},
        Row{"PlaySoundReadsStatesBeforeArguments", "play_sound", Json::object(),
            error("state `mixer` of command `play_sound` is not managed"), {}, {}, Channel::Open,
            Channel::Unmanaged},
        Row{"PlaySoundReadsPathFirst", "play_sound", {{"volume", "loud"}},
            error(missing("path", "play_sound")), {}, {}},
        Row{"PlayTestSoundWithoutDeviceKeyIsTheDefault", "play_test_sound", Json::object(),
            value(nullptr), {"PlayTest device=none"}, {}},
        Row{"PlayTestSoundOnANamedDevice", "play_test_sound", {{"device", "Headphones"}},
            value(nullptr), {"PlayTest device=Headphones"}, {}},
        Row{"PlayTestSoundPassesTheEnginesError", "play_test_sound", {{"device", "Nowhere"}},
            error("Устройство 'Nowhere' не найдено"), {"PlayTest device=Nowhere"}, {},
            Channel::Open, Channel::Open, {fail("Устройство 'Nowhere' не найдено")}},
        Row{"PlayTestSoundLostAnswer", "play_test_sound", Json::object(), error(kLost),
            {"PlayTest device=none"}, {}, Channel::Open, Channel::Open, {drop()}},
        Row{"ConfigureMixerWithNothing", "configure_mixer",
            {{"micDevice", nullptr}, {"virtualDevice", nullptr}}, value(nullptr), {},
            {"Configure mic=none virtual=none"}},
        Row{"ConfigureMixerWithBothDevices", "configure_mixer",
            {{"micDevice", "Sine source at 440 Hz"}, {"virtualDevice", "CABLE Input"}},
            value(nullptr), {}, {"Configure mic=Sine source at 440 Hz virtual=CABLE Input"}},
        Row{"ConfigureMixerPassesTheMixersError", "configure_mixer",
            {{"micDevice", "Mic"}, {"virtualDevice", "X"}},
            error("Виртуальное устройство 'X' не найдено"), {}, {"Configure mic=Mic virtual=X"},
            Channel::Open, Channel::Open, {}, {fail("Виртуальное устройство 'X' не найдено")}},
        Row{"ConfigureMixerEndedMixer", "configure_mixer", Json::object(), error(kClosedSend),
            {}, {}, Channel::Open, Channel::Closed},
        Row{"PlayTestSoundMixedPassesTheMixersError", "play_test_sound_mixed", Json::object(),
            error("Микрофон не настроен"), {}, {"PlayTestMixed"}, Channel::Open, Channel::Open,
            {}, {fail("Микрофон не настроен")}},
        Row{"PlayTestSoundMixedLostAnswer", "play_test_sound_mixed", Json::object(),
            error(kLost), {}, {"PlayTestMixed"}, Channel::Open, Channel::Open, {}, {drop()}}),
    [](const auto& info) { return info.param.label; });
// clang-format on

// Names that are none of the 13 are left to the framework, unanswered, and reach no worker.
TEST(DispatcherNames, OnlyExactNamesAreHandled) {
  // Each name is close to a real command, differing by case, a space, a missing or extra
  // character, or a suffix, or it is empty, so only exact matches may be handled.
  for (std::string name :
       {"Stop_all", "stop_all ", " stop_all", "stopall", "STOP_ALL", "play_sound_", "play_soun", "",
        "plugin:store|load", "get_output_device", "unregister_hotkey_cm"}) {
    SCOPED_TRACE(name);
    // A fresh harness for each name keeps logs and spawn counts from carrying over between names.
    Harness h(Channel::Open, Channel::Open, {}, {});
    Call call = make_call(name, Json::object());
    EXPECT_FALSE(dispatch(call.invoke, h.context()));
    // The responder stays unanswered, which leaves the call for the framework to handle.
    EXPECT_FALSE(call.invoke.responder.answered());
    h.finish();
    EXPECT_TRUE(h.engine_log().empty());
    EXPECT_TRUE(h.mixer_log().empty());
    // No task starts, even for names that look like awaiting commands.
    EXPECT_EQ(h.tasks().spawned(), 0);
  }
}

// Covers all 13 names. The awaiting flag tells TEST_P whether the answer must already be ready
// when dispatch returns. get_input_devices is immediate and has no row in the tables.
TEST(DispatcherNames, EveryCommandNameMatchesItself) {
  struct Case {
    std::string name;
    Command command;
    bool awaiting;
  };
  const std::vector<Case> cases = {
      {"get_output_devices", Command::GetOutputDevices, true},
      {"get_input_devices", Command::GetInputDevices, false},
      {"play_sound", Command::PlaySound, true},
      {"play_test_sound", Command::PlayTestSound, true},
      {"stop_sound", Command::StopSound, false},
      {"stop_all", Command::StopAll, false},
      {"set_sound_volume", Command::SetSoundVolume, false},
      {"set_master_volume", Command::SetMasterVolume, false},
      {"set_mic_gain", Command::SetMicGain, false},
      {"configure_mixer", Command::ConfigureMixer, true},
      {"play_test_sound_mixed", Command::PlayTestSoundMixed, true},
      {"register_hotkey_cmd", Command::RegisterHotkeyCmd, false},
      {"unregister_hotkey_cmd", Command::UnregisterHotkeyCmd, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_command(c.name), c.command) << c.name;
    EXPECT_EQ(is_awaiting(c.command), c.awaiting) << c.name;
  }
}

// While the engine works on a request, the task that sent it has already returned its thread.
TEST(DispatcherTasks, AWaitingTaskHoldsNoThread) {
  // hold("id-9") makes the engine read the request but keep its reply until release_held, so the
  // call stays unanswered meanwhile.
  Harness h(Channel::Open, Channel::Open, {hold("id-9")}, {});
  Call call = make_call("play_sound", kPlay);
  ASSERT_TRUE(dispatch(call.invoke, h.context()));
  // Waiting until the engine holds the request ensures the task has already sent it and is now
  // only waiting for the reply.
  ASSERT_TRUE(h.engine_worker()->wait_for_requests(1));

  // Polls until no task is running, with a ten-second bound, so a task that keeps its thread while
  // waiting fails the expectation instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.tasks().running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(h.tasks().running(), 0);
  // The call is still unanswered here, so the zero count above was reached while the reply was
  // pending: the waiting task holds no thread.
  EXPECT_EQ(call.answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  h.engine_worker()->release_held();
  ASSERT_EQ(call.answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.answered.get(), value("id-9"));
  h.finish();
}

// Several calls in flight each get the answer to their own request: the engine answers them in
// the order it read them, and each call must carry the id of its own line.
TEST(DispatcherTasks, ConcurrentCallsGetTheirOwnAnswers) {
  // Eight play_sound calls, each with its own path /s/i, are all dispatched before any answer is
  // read.
  constexpr int kCalls = 8;
  std::vector<Reply> script;
  // The engine answers id-0, id-1, ... in the order it reads requests, so the k-th line in its log
  // received "id-k".
  for (int i = 0; i < kCalls; ++i) script.push_back(answer("id-" + std::to_string(i)));
  Harness h(Channel::Open, Channel::Open, script, {});
  std::vector<Call> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(make_call("play_sound", with(kPlay, "path", "/s/" + std::to_string(i))));
  // Every call is dispatched before any wait, so the requests may reach the engine in any order.
  for (Call& c : calls) ASSERT_TRUE(dispatch(c.invoke, h.context()));

  std::vector<std::string> ids;
  for (Call& c : calls) {
    ASSERT_EQ(c.answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer a = c.answered.get();
    ASSERT_TRUE(a.ok) << a.error;
    ids.push_back(a.value.get<std::string>());
  }
  h.finish();
  std::vector<std::string> log = h.engine_log();
  ASSERT_EQ(log.size(), calls.size());
  for (int i = 0; i < kCalls; ++i) {
    std::string line = "Play path=/s/" + std::to_string(i) + " device=Headphones volume=0.5";
    auto at = std::find(log.begin(), log.end(), line);
    ASSERT_NE(at, log.end()) << line;
    // If call 3's line sits at log index 5, the engine answered it with "id-5", so ids[3] must be
    // "id-5". Any mix-up of replies between calls breaks this.
    EXPECT_EQ(ids[i], "id-" + std::to_string(at - log.begin())) << line;
  }
}

// The hotkey commands through the dispatcher: parameters first, then the body.
TEST(DispatcherHotkeys, RegisterBindsAndRegisters) {
  // Register is immediate: the answer is null and ready when dispatch returns. The map then holds
  // the binding and the layer has registered the combination's hotkey id.
  Harness h(Channel::Open, Channel::Open, {}, {});
  Call call = make_call("register_hotkey_cmd", {{"shortcut", "Ctrl+KeyA"}, {"soundId", "s1"}});
  ASSERT_TRUE(dispatch(call.invoke, h.context()));
  ASSERT_EQ(call.answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(call.answered.get(), value(nullptr));
  EXPECT_EQ(h.hotkeys().bindings(), (std::vector<HotkeyBinding>{{testing::kCtrlA, "s1"}}));
  EXPECT_EQ(h.layer().registered, (std::set<uint32_t>{testing::kCtrlA.hotkey_id}));
  h.finish();
}

// For each bad argument the answer is the expected error. The map keeps only its earlier kCtrlB
// binding, and the layer receives no call at all.
TEST(DispatcherHotkeys, ArgumentErrorsTouchNothing) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"register_hotkey_cmd",
       {{"shortcut", "Ctrl+KeyA"}},
       missing("soundId", "register_hotkey_cmd")},
      {"register_hotkey_cmd", {{"soundId", "s1"}}, missing("shortcut", "register_hotkey_cmd")},
      {"register_hotkey_cmd",
       {{"shortcut", Json::array({"Ctrl+KeyA"})}, {"soundId", "s1"}},
       arg_error("shortcut", "register_hotkey_cmd", "invalid type: sequence, expected a string")},
      {"unregister_hotkey_cmd", Json::object(), missing("shortcut", "unregister_hotkey_cmd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    Harness h(Channel::Open, Channel::Open, {}, {});
    // A binding made beforehand, which must survive the refused call.
    h.hotkeys().bind(testing::kCtrlB, "s1");
    Call call = make_call(c.name, c.args);
    ASSERT_TRUE(dispatch(call.invoke, h.context()));
    // get() is called without a bound because both hotkey commands are immediate, so the answer
    // was set inside dispatch.
    EXPECT_EQ(call.answered.get(), error(c.error));
    EXPECT_EQ(h.hotkeys().bindings(), (std::vector<HotkeyBinding>{{testing::kCtrlB, "s1"}}));
    EXPECT_TRUE(h.layer().calls.empty());
    h.finish();
  }
}

}  // namespace
}  // namespace brimtala
