// The hotkey layer's key filter over recorded X event sequences: each event is seen with the one
// queued behind it, as the X event filter sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plugins/key_filter.h"

using namespace brimtala::plugins;

namespace {

// X modifier state bits: Shift is bit 0, Control bit 2, and NumLock here bit 4, so the masks match
// what the server puts in a key event's state.
constexpr unsigned kCtrl = 1u << 2, kShift = 1u << 0, kNumLock = 1u << 4;
// NumLock is left out of the compared bits, which is why the NumLock case below still yields one
// press and one release.
constexpr unsigned kRelevant = kCtrl | kShift;
constexpr unsigned kA = 38, kB = 56;

// t is the event's server time in milliseconds; the filter tells a repeat by equal times, so the
// cases pick them by hand.
KeyEvent press(unsigned key, unsigned long t, unsigned state = kCtrl | kShift) {
  return {true, key, state, t};
}
KeyEvent release(unsigned key, unsigned long t, unsigned state = kCtrl | kShift) {
  return {false, key, state, t};
}

struct Case {
  std::string name;
  std::vector<KeyEvent> events;
  std::vector<std::string> reports;
};

TEST(KeyFilter, AHeldCombinationIsOnePressAndOneRelease) {
  const GrabbedKey a{{kModCtrl | kModShift, 1, kA}, kCtrl | kShift};
  const GrabbedKey b{{kModCtrl | kModShift, 2, kB}, kCtrl | kShift};
  // Without detectable auto-repeat each repeat is a release and a press at one time, and the
  // release counts only when the next event is not the same key's press at that time. Example:
  // release(kA, 1080) then press(kA, 1140) differ by 60 ms, so both are reported.
  const Case cases[] = {
      {"detectable auto-repeat: presses alone while held",
       {press(kA, 1000), press(kA, 1500), press(kA, 1533), press(kA, 1566), release(kA, 1800)},
       {"A down", "A up"}},
      {"no detectable auto-repeat: a release and a press at one server time per repeat",
       {press(kA, 1000), release(kA, 1500), press(kA, 1500), release(kA, 1533), press(kA, 1533),
        release(kA, 1566), press(kA, 1566), release(kA, 1800)},
       {"A down", "A up"}},
      {"two quick presses of the user are two presses",
       {press(kA, 1000), release(kA, 1080), press(kA, 1140), release(kA, 1200)},
       {"A down", "A up", "A down", "A up"}},
      {"a repeating hold of one combination beside a press of another",
       {press(kA, 1000), release(kA, 1500), press(kA, 1500), press(kB, 1510), release(kB, 1520),
        release(kA, 1533), press(kA, 1533), release(kA, 1600)},
       {"A down", "B down", "B up", "A up"}},
      {"a release whose next event is another key's press at the same time is a release",
       {press(kA, 1000), release(kA, 1500), press(kB, 1500), release(kB, 1600)},
       {"A down", "A up", "B down", "B up"}},
      {"NumLock on changes nothing",
       {press(kA, 1000, kCtrl | kShift | kNumLock), release(kA, 1500, kCtrl | kShift | kNumLock),
        press(kA, 1500, kCtrl | kShift | kNumLock), release(kA, 1700, kCtrl | kShift | kNumLock)},
       {"A down", "A up"}},
      {"other modifiers are not the combination",
       {press(kA, 1000, kCtrl), release(kA, 1100, kCtrl)},
       {}},
  };
  // A new filter per case, so a hold left open by one case cannot swallow the next case's events.
  for (const auto& c : cases) {
    KeyFilter filter;
    std::vector<std::string> got;
    auto report = [&](const ParsedShortcut& s, ShortcutState st) {
      got.push_back(std::string(s.key_code == kA ? "A" : "B") +
                    (st == ShortcutState::Pressed ? " down" : " up"));
    };
    // The last event has no next, so a final release can never be taken for a repeat and is always
    // reported.
    for (size_t i = 0; i < c.events.size(); ++i) {
      const KeyEvent* next = i + 1 < c.events.size() ? &c.events[i + 1] : nullptr;
      filter.on_key(c.events[i], next, {a, b}, kRelevant, report);
    }
    EXPECT_EQ(got, c.reports) << c.name;
  }
}

TEST(KeyFilter, AReleasedGrabEndsTheHoldWithoutAReport) {
  const GrabbedKey a{{kModCtrl | kModShift, 1, kA}, kCtrl | kShift};
  KeyFilter filter;
  int reports = 0;
  auto report = [&](const ParsedShortcut&, ShortcutState) { ++reports; };
  // on_key answers true when it takes the event as one of the grabbed combinations.
  EXPECT_TRUE(filter.on_key(press(kA, 1000), nullptr, {a}, kRelevant, report));
  // Dropping the grab also drops its hold, so its later release is neither claimed nor reported
  // and the count stays at the one press.
  filter.forget(a.shortcut);
  // Not ours any more: the release passes through unreported.
  EXPECT_FALSE(filter.on_key(release(kA, 1100), nullptr, {}, kRelevant, report));
  EXPECT_EQ(reports, 1);
}

}  // namespace
