/*
 * Table-driven tests of the ACL helpers. label_matches is checked against glob patterns in which
 * '*' matches any run of characters, including none, and letter case must agree. check_permission
 * is checked against capability lists that tie command names to window labels and to local or
 * remote pages, and a refusal comes back as a message naming the command.
 */
#include "platform/framework/acl.h"

#include <gtest/gtest.h>

namespace brimtala::framework {
namespace {

TEST(LabelMatches, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // An empty pattern matches only the empty label, while "*" matches even the empty label; "m*n"
  // must end where the label ends, so "mainx" fails.
  const Case cases[] = {
      {"main", "main", true},     {"main", "mainx", false}, {"main", "mai", false},
      {"main", "Main", false},    {"*", "anything", true},  {"*", "", true},
      {"ma*", "main", true},      {"*in", "main", true},    {"m*n", "main", true},
      {"m*n", "mainx", false},    {"*a*", "main", true},    {"*x*", "main", false},
      {"", "", true},             {"", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
}

TEST(CheckPermission, GrantsOnlyWhatTheCapabilityNames) {
  std::vector<Capability> caps = {
      {"default", {"main"}, true, {"plugin:store|load", "plugin:event|listen"}},
      {"remote-ok", {"other"}, false, {"plugin:opener|open_url"}},
  };
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool granted;
  };
  const Case cases[] = {
      {"plugin:store|load", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:store|load", "main", false, false},   // a remote page gets nothing
      {"plugin:store|load", "other", true, false},   // not granted to that window
      {"plugin:store|loadx", "main", true, false},   // exact names only
      {"plugin:opener|open_url", "other", false, true},
      {"plugin:opener|open_url", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // check_permission returns no value on a grant and the refusal text otherwise; the first
    // capability, whose flag is true, refuses a remote page, while the second, flagged false,
    // grants open_url to a remote page in "other" but never to "main".
    auto refused = check_permission(caps, c.name, c.window, c.local);
    EXPECT_EQ(!refused.has_value(), c.granted) << c.window << " local=" << c.local;
    if (refused) {
      EXPECT_EQ(*refused, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(CheckPermission, NoCapabilityRefusesEverything) {
  // With an empty capability list every command is refused, with the same text as any other
  // refusal.
  auto refused = check_permission({}, "plugin:event|listen", "main", true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "Command plugin:event|listen not allowed by ACL");
}

}  // namespace
}  // namespace brimtala::framework
