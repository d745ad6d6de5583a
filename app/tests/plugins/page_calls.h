// The page's calls that the opener and the dialogs answer alike on every system, the check that
// each system's tests run them through, and the opener's cases every system shares.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/framework.h"
#include "platform/plugins/opener.h"
#include "platform/result.h"

namespace brimtala::testing_plugins {

struct PageCall {
  std::string op;
  framework::Json args;
  Result<framework::Json> answer;
};

// The refusals first: a wrongly started handler would be in front of the one allowed address.
inline std::vector<PageCall> opener_page_calls() {
  return {
      {"open_url",
       {{"url", "ftp://x.org/f"}},
       Err{"the address 'ftp://x.org/f' is not allowed to be opened: only mailto:, tel:, "
           "http:// and https:// addresses are"}},
      {"open_url", {{"url", 5}}, Err{"invalid args: 'url' must be a text"}},
      {"open", {{"url", "https://example.com"}}, Err{"Command plugin:opener|open not found"}},
      {"open_url", {{"url", "mailto:team@olvren.studio"}}, framework::Json(nullptr)},
  };
}

// The filter the page gives its sound dialogs (AUDIO_EXTENSIONS in ui/src/commands.ts).
inline framework::Json audio_filters() {
  return framework::Json::parse(
      R"([{"name": "Audio", "extensions": ["mp3", "wav", "ogg", "flac", "m4a", "aac"]}])");
}

// A dialog answered by typing: the options it is shown with, the keys (xdotool commands) and the
// answer they must give.
struct TypedAnswer {
  const char* name;
  framework::Json options;
  std::string keys;
  framework::Json want;
};

inline std::vector<PageCall> bad_dialog_calls() {
  using Json = framework::Json;
  return {
      {"open",
       {{"options", {{"filters", "audio"}}}},
       Err{"invalid args: 'filters' must be an array"}},
      {"open",
       {{"options", {{"filters", Json::parse(R"([{"name": "Audio"}])")}}}},
       Err{"invalid args: a filter needs a 'name' and an array of 'extensions'"}},
      {"open",
       {{"options", {{"filters", Json::parse(R"([{"name": "A", "extensions": [3]}])")}}}},
       Err{"invalid args: filter extensions must be texts"}},
      {"save", {{"options", 7}}, Err{"invalid args: 'options' must be an object"}},
      {"message", {{"title", "x"}}, Err{"invalid args: 'message' must be a text"}},
      {"ask", Json::object(), Err{"Command plugin:dialog|ask not found"}},
  };
}

// Each call must be answered before handle() returns, with its answer; `after_each` adds the
// system's own checks.
inline void expect_answered_at_once(framework::Plugin& plugin, const std::vector<PageCall>& calls,
                                    const std::function<void()>& after_each = {}) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    std::optional<Result<framework::Json>> got;
    framework::Invoke call{"plugin:" + std::string(plugin.name()) + "|" + c.op, c.args,
                           framework::Responder([&](Result<framework::Json> r) { got = r; }),
                           "main", true};
    plugin.handle(c.op, call, framework::AppHandle{});
    ASSERT_TRUE(got.has_value()) << "not answered at once";
    ASSERT_EQ(got->ok(), c.answer.ok()) << (got->ok() ? got->value().dump() : got->error());
    if (c.answer.ok())
      EXPECT_EQ(got->value(), c.answer.value());
    else
      EXPECT_EQ(got->error(), c.answer.error());
    if (after_each) after_each();
  }
}

// open_url on the system's real handler lookup: a refused address starts nothing, and an allowed
// one reaches the handler as given. `opened` is what the handler recorded, once something came.
inline void expect_only_the_allowed_address_opens(const std::function<std::string()>& opened) {
  auto refused = plugins::open_url("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the address 'file:///etc/passwd' is not allowed to be opened: only mailto:, tel:, "
            "http:// and https:// addresses are");
  // Asked for after the refusal: had the refused one started anything, it would be in front.
  auto r = plugins::open_url("https://vb-audio.com/Cable/?a=1&b=2");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(opened(), "https://vb-audio.com/Cable/?a=1&b=2\n");
}

// The opener's page operation: every call answered at once, and the one allowed address opened.
inline void expect_opener_page_calls(framework::Plugin& plugin,
                                     const std::function<std::string()>& opened) {
  EXPECT_EQ(plugin.name(), "opener");
  expect_answered_at_once(plugin, opener_page_calls());
  EXPECT_EQ(opened(), "mailto:team@olvren.studio\n");
}

}  // namespace brimtala::testing_plugins
