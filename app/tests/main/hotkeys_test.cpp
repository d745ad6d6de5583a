// Hotkey bindings: the map's rules, and the two commands and the press handler against a scripted
// hotkey layer whose "system" refuses double registrations as the real one does.
#include "main/hotkeys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scripted_shortcuts.h"

namespace brimtala {
namespace {

using plugins::ParsedShortcut;
using plugins::ShortcutState;
using testing::kCtrlA;
using testing::kCtrlB;
using testing::kCtrlShiftA;

// Records every emit as "event payload-json" before it possibly fails, so a failing page still
// shows what was attempted.
class RecordingEmitter final : public framework::EventEmitter {
 public:
  explicit RecordingEmitter(bool fails = false) : fails_(fails) {}
  Status emit(const std::string& event, const nlohmann::json& payload) const override {
    events.push_back(event + " " + payload.dump());
    if (fails_) return Err{"no page"};
    return ok();
  }
  // Mutable because emit is const.
  mutable std::vector<std::string> events;

 private:
  bool fails_;
};

// Each sound keeps at most one binding, and rebinding a sound drops its old binding and appends
// the new one at the end. After the four binds the list is [A s1, Ctrl+Shift+A s3, A s2].
// unbind(A) removes both A bindings and returns 2, leaving [Ctrl+Shift+A s3].
TEST(HotkeyMapRules, BindingsKeepOrderAndOnePerSound) {
  HotkeyMap map;
  map.bind(kCtrlA, "s1");
  map.bind(kCtrlB, "s2");
  map.bind(kCtrlShiftA, "s3");
  map.bind(kCtrlA, "s2");  // s2 moves to the end with its new combination
  EXPECT_EQ(map.bindings(),
            (std::vector<HotkeyBinding>{{kCtrlA, "s1"}, {kCtrlShiftA, "s3"}, {kCtrlA, "s2"}}));
  EXPECT_EQ(map.sound_for(kCtrlA), "s1");  // the first binding of a combination fires
  EXPECT_EQ(map.sound_for(kCtrlB), std::nullopt);

  EXPECT_EQ(map.unbind(kCtrlA), 2u);
  EXPECT_EQ(map.bindings(), (std::vector<HotkeyBinding>{{kCtrlShiftA, "s3"}}));
  EXPECT_EQ(map.unbind(kCtrlB), 0u);
}

// "Sound", "sound" and "sound " stay three separate bindings: there is no folding of case or
// trimming of spaces.
TEST(HotkeyMapRules, SoundIdsCompareByteForByte) {
  HotkeyMap map;
  map.bind(kCtrlA, "Sound");
  map.bind(kCtrlB, "sound");
  map.bind(kCtrlShiftA, "sound ");
  EXPECT_EQ(map.bindings().size(), 3u);
}

// Shortcuts compare on every field, so changing only hotkey_id already makes a different
// combination.
TEST(HotkeyMapRules, CombinationsDifferingInOneFieldAreDistinct) {
  HotkeyMap map;
  ParsedShortcut other_id = kCtrlA;
  other_id.hotkey_id += 1;
  map.bind(kCtrlA, "s1");
  EXPECT_EQ(map.sound_for(other_id), std::nullopt);
  EXPECT_EQ(map.unbind(other_id), 0u);
  EXPECT_EQ(map.sound_for(kCtrlA), "s1");
}

// One step of a scenario: a command with its answer, or a report of the system with what it emits.
struct Step {
  // Register and Unregister use text (and sound for Register) and check answer_error. Press and
  // Release use reported and check emitted.
  enum Kind { Register, Unregister, Press, Release } kind;
  std::string text;                              // Register / Unregister: the shortcut text
  std::string sound;                             // Register: the sound id
  ParsedShortcut reported{};                     // Press / Release
  std::optional<std::string> answer_error = {};  // commands: nullopt means null
  std::optional<std::string> emitted = {};       // reports: the sound id in the event
};
// Builders for steps. A missing err or emitted value means success, or no event.
Step reg(std::string text, std::string sound, std::optional<std::string> err = {}) {
  return {Step::Register, std::move(text), std::move(sound), {}, std::move(err), {}};
}
Step unreg(std::string text, std::optional<std::string> err = {}) {
  return {Step::Unregister, std::move(text), {}, {}, std::move(err), {}};
}
Step press(ParsedShortcut s, std::optional<std::string> emitted = {}) {
  return {Step::Press, {}, {}, s, {}, std::move(emitted)};
}
Step release(ParsedShortcut s) { return {Step::Release, {}, {}, s, {}, {}}; }

// registered is the layer's set of ids this program holds at the end. held_elsewhere preloads ids
// that the scripted system treats as taken by another program.
struct Scenario {
  std::string label;
  std::vector<Step> steps;
  std::vector<HotkeyBinding> bindings;  // at the end
  std::set<uint32_t> registered;        // at the end, by this program
  std::set<uint32_t> held_elsewhere = {};
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

// The text is quoted exactly as received, inside the message.
const std::string kParseA = "Не удалось разобрать комбинацию клавиш 'Ctrl+Nope': unknown key";

class HotkeyScenarios : public ::testing::TestWithParam<Scenario> {};

// Steps run in order against one map and one layer. Commands compare their status, and each report
// clears the recorded events first, so it is checked only against the event it caused.
TEST_P(HotkeyScenarios, CommandsAndPresses) {
  const Scenario& sc = GetParam();
  testing::ScriptedShortcutLayer layer;
  layer.held_elsewhere = sc.held_elsewhere;
  auto map = std::make_shared<HotkeyMap>();
  RecordingEmitter page;

  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (st.kind == Step::Register || st.kind == Step::Unregister) {
      Status s = st.kind == Step::Register ? register_hotkey_cmd(layer, *map, st.text, st.sound)
                                           : unregister_hotkey_cmd(layer, *map, st.text);
      // Success maps to nullopt, matching the default answer_error of reg and unreg.
      EXPECT_EQ(s.ok() ? std::nullopt : std::optional<std::string>(s.error()), st.answer_error);
    } else {
      page.events.clear();
      on_global_shortcut(map, page, st.reported,
                         st.kind == Step::Press ? ShortcutState::Pressed : ShortcutState::Released);
      std::vector<std::string> expected;
      // The payload is the sound id as a JSON string, so "s1" is expected as hotkey-triggered
      // "s1".
      if (st.emitted) expected.push_back("hotkey-triggered \"" + *st.emitted + "\"");
      EXPECT_EQ(page.events, expected);
    }
  }
  EXPECT_EQ(map->bindings(), sc.bindings);
  EXPECT_EQ(layer.registered, sc.registered);
}

// The hotkey ids that the registered sets in the scenarios refer to.
const uint32_t kA = kCtrlA.hotkey_id, kB = kCtrlB.hotkey_id;

// Map and system can disagree. When a second sound is put on Ctrl+A, the map stores both bindings
// but the system refuses the second registration with kHeld, and a press fires s1, the first
// binding. After a rebinding, both ids stay registered while only Ctrl+B remains in the map.
INSTANTIATE_TEST_SUITE_P(
    Bindings, HotkeyScenarios,
    ::testing::Values(
        Scenario{"RegisteredComboFiresItsSound",
                 {reg("Ctrl+KeyA", "s1"), press(kCtrlA, "s1"), release(kCtrlA), press(kCtrlB)},
                 {{kCtrlA, "s1"}},
                 {kA}},
        Scenario{"UnparsableTextKeepsTheExistingBinding",
                 {reg("Ctrl+KeyA", "s1"), reg("Ctrl+Nope", "s1", kParseA), press(kCtrlA, "s1")},
                 {{kCtrlA, "s1"}},
                 {kA}},
        Scenario{
            "RebindingASoundLeavesTheOldComboRegisteredButSilent",
            {reg("Ctrl+KeyA", "s1"), reg("Ctrl+KeyB", "s1"), press(kCtrlA), press(kCtrlB, "s1")},
            {{kCtrlB, "s1"}},
            {kA, kB}},
        Scenario{
            "SecondSoundOnOneComboIsRefusedAndTheFirstFires",
            {reg("Ctrl+KeyA", "s1"), reg("Ctrl+KeyA", "s2", testing::kHeld), press(kCtrlA, "s1")},
            {{kCtrlA, "s1"}, {kCtrlA, "s2"}},
            {kA}},
        Scenario{"UnregisteringASharedComboRemovesBoth",
                 {reg("Ctrl+KeyA", "s1"), reg("Ctrl+KeyA", "s2", testing::kHeld),
                  reg("Ctrl+KeyB", "s3"), unreg("Ctrl+KeyA"), press(kCtrlA)},
                 {{kCtrlB, "s3"}},
                 {kB}},
        Scenario{"UnregisteringAComboNeverRegisteredIsRefused",
                 {reg("Ctrl+KeyA", "s1"), unreg("Ctrl+KeyB", testing::kNotHeld)},
                 {{kCtrlA, "s1"}},
                 {kA}},
        Scenario{"UnregisteringFreesARegistrationLeftByARebinding",
                 {reg("Ctrl+KeyA", "s1"), reg("Ctrl+KeyB", "s1"), unreg("Ctrl+KeyA")},
                 {{kCtrlB, "s1"}},
                 {kB}},
        Scenario{
            "RegisteringTheSameComboAgainIsRefusedYetKeepsFiring",
            {reg("Ctrl+KeyA", "s1"), reg("Ctrl+KeyA", "s1", testing::kHeld), press(kCtrlA, "s1")},
            {{kCtrlA, "s1"}},
            {kA}},
        Scenario{"AComboHeldByAnotherProgramIsStoredButRefused",
                 {reg("Ctrl+KeyA", "s1", testing::kHeld)},
                 {{kCtrlA, "s1"}},
                 {},
                 {kA}},
        Scenario{"UnparsableUnregisterChangesNothing",
                 {reg("Ctrl+KeyA", "s1"), unreg("Ctrl+Nope", kParseA), press(kCtrlA, "s1")},
                 {{kCtrlA, "s1"}},
                 {kA}},
        Scenario{"AReleaseEmitsNothing",
                 {reg("Ctrl+Shift+KeyA", "s1"), release(kCtrlShiftA)},
                 {{kCtrlShiftA, "s1"}},
                 {kCtrlShiftA.hotkey_id}}),
    [](const auto& info) { return info.param.label; });

// The leading space and lower case are kept in the quoted text, and a parse failure never reaches
// the layer.
TEST(HotkeyCommands, ParseErrorQuotesTheTextAsReceived) {
  testing::ScriptedShortcutLayer layer;
  HotkeyMap map;
  Status s = register_hotkey_cmd(layer, map, " ctrl+keya", "s1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Не удалось разобрать комбинацию клавиш ' ctrl+keya': unknown key");
  EXPECT_TRUE(layer.calls.empty());
}

// The lock is never held across the system call: a layer that reads the map while registering
// would deadlock otherwise.
TEST(HotkeyCommands, TheMapIsUnlockedDuringTheSystemCall) {
  // This layer reads the map from inside register_shortcut, which would deadlock if the command
  // still held the map's lock there.
  struct PeekingLayer final : testing::ScriptedShortcutLayer {
    HotkeyMap* map = nullptr;
    std::vector<HotkeyBinding> seen;
    Status register_shortcut(const ParsedShortcut& s) override {
      seen = map->bindings();
      return ScriptedShortcutLayer::register_shortcut(s);
    }
  };
  PeekingLayer layer;
  HotkeyMap map;
  layer.map = &map;
  ASSERT_TRUE(register_hotkey_cmd(layer, map, "Ctrl+KeyA", "s1").ok());
  // The peek already sees the new binding: the map is updated before the system call, and its lock
  // is released by then.
  EXPECT_EQ(layer.seen, (std::vector<HotkeyBinding>{{kCtrlA, "s1"}}));
}

// A failed emit is ignored, so the second press is still handled and both attempts are recorded.
TEST(HotkeyHandler, AFailedEmitIsIgnored) {
  auto map = std::make_shared<HotkeyMap>();
  map->bind(kCtrlA, "s1");
  RecordingEmitter page(/*fails=*/true);
  on_global_shortcut(map, page, kCtrlA, ShortcutState::Pressed);
  on_global_shortcut(map, page, kCtrlA, ShortcutState::Pressed);
  EXPECT_EQ(page.events, (std::vector<std::string>(2, "hotkey-triggered \"s1\"")));
}

// A press with a null map ends the process with a message naming the map's type, which
// EXPECT_DEATH matches.
TEST(HotkeyHandlerDeathTest, AMissingMapEndsTheProcessNamingIt) {
  RecordingEmitter page;
  EXPECT_DEATH(on_global_shortcut(nullptr, page, kCtrlA, ShortcutState::Pressed),
               "brimtala::HotkeyMap");
}

// A release returns before it touches the map, so even a null map is fine and nothing is emitted.
TEST(HotkeyHandler, AReleaseDoesNotTouchTheMap) {
  RecordingEmitter page;
  // With no map at all a release still returns quietly.
  on_global_shortcut(nullptr, page, kCtrlA, ShortcutState::Released);
  EXPECT_TRUE(page.events.empty());
}

}  // namespace
}  // namespace brimtala
