/*
 * Tests the IPC helpers that sit between page and core. parse_call turns a JSON message into a
 * name and an object of args, within a nesting limit. encode_answer wraps a result as {"ok":...}
 * or {"err":...}, and dispatch_script builds the script that delivers an event to the page.
 * shell_script is checked for the names the page relies on.
 */
#include "platform/framework/ipc.h"

#include <gtest/gtest.h>

namespace brimtala::framework::ipc {
namespace {

TEST(ParseCall, ReadsNameAndArgs) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: an error
    const char* args;
  };
  // args that are missing or null both read as an empty object; any other non-object args, a name
  // that is absent or not a string, a message that is not an object, and text that is not JSON are
  // all errors.
  const Case cases[] = {
      {R"({"name":"play_sound","args":{"path":"a"}})", "play_sound", R"({"path":"a"})"},
      {R"({"name":"stop_all"})", "stop_all", "{}"},
      {R"({"name":"stop_all","args":null})", "stop_all", "{}"},
      {R"({"name":"x","args":[1]})", nullptr, nullptr},
      {R"({"name":"x","args":"a"})", nullptr, nullptr},
      {R"({"name":5})", nullptr, nullptr},
      {R"({"args":{}})", nullptr, nullptr},
      {R"(["name"])", nullptr, nullptr},
      {"not json", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_call(c.text);
    ASSERT_EQ(r.ok(), c.name != nullptr) << (r.ok() ? "" : r.error());
    if (!r.ok()) continue;
    EXPECT_EQ(r.value().name, c.name);
    EXPECT_EQ(r.value().args, nlohmann::json::parse(c.args));
  }
  EXPECT_EQ(parse_call(R"({"name":"x","args":[1]})").error(),
            "invalid args for command x: expected an object");
}

TEST(ParseCall, RefusesMessagesNestedBeyondTheLimit) {
  auto nested = [](int levels, const char* open, const char* close) {
    std::string v;
    for (int i = 0; i < levels; ++i) v += open;
    for (int i = 0; i < levels; ++i) v += close;
    return v;
  };
  // The message object and args take two levels.
  const std::string at_limit = nested(kMaxCallDepth - 2, "[", "]");
  // With the message and args objects, kMaxCallDepth - 2 arrays reach the limit exactly and pass;
  // one array more, or 100000 levels of objects or arrays, must fail with the same text.
  EXPECT_TRUE(parse_call(R"({"name":"x","args":{"v":)" + at_limit + "}}").ok());
  for (const std::string& deep : {nested(kMaxCallDepth - 1, "[", "]"),
                                  nested(100000, "{\"a\":", "}"), nested(100000, "[", "]")}) {
    auto r = parse_call(R"({"name":"x","args":{"v":)" + deep + "}}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid call: nested more than 256 levels deep");
  }
  // Brackets inside strings, escaped quotes among them, are text.
  const std::string in_text = "\"\\\"" + std::string(1000, '[') + "\"";
  auto r = parse_call(R"({"name":"x","args":{"v":)" + in_text + "}}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().args["v"].get<std::string>().size(), 1001u);
}

TEST(EncodeAnswer, WrapsValuesAndErrors) {
  // Values go under "ok" and errors under "err", with no other keys or whitespace.
  EXPECT_EQ(encode_answer(nlohmann::json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_answer(nlohmann::json({"a", "b"})), R"({"ok":["a","b"]})");
  EXPECT_EQ(encode_answer(Err{"Микрофон не настроен"}), R"({"err":"Микрофон не настроен"})");
  // Bytes that are not UTF-8 (a file name, say) must not lose the answer.
  std::string bad = "file\xff.mp3";
  // The answer must stay valid JSON even when the error text holds a byte that is not UTF-8.
  auto text = encode_answer(Err{bad});
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;
}

TEST(DispatchScript, EmbedsEventAndPayloadAsJson) {
  // The event name and payload are written as JSON literals, and the call is guarded by
  // window.__shell so it does nothing when no shell is defined.
  EXPECT_EQ(dispatch_script("sound-finished", "id-1"),
            R"(window.__shell && window.__shell.__dispatch("sound-finished", "id-1");)");
  // Text that could end a string or a script stays inside the JSON literal.
  auto s = dispatch_script("e", "\"); alert(1); (\"</script>");
  // Only the quotes are escaped, and the expected text keeps "</script>" unchanged inside the
  // string literal.
  EXPECT_EQ(s, R"(window.__shell && window.__shell.__dispatch("e", "\"); alert(1); (\"</script>");)");
}

TEST(ShellScript, DefinesTheThreeEntryPoints) {
  // Each listed name must occur somewhere in the shell script text.
  const std::string& s = shell_script();
  for (const char* needle : {"__shell", "invoke", "listen", "__dispatch", "plugin:event|listen",
                             "plugin:event|unlisten", "postMessage"})
    EXPECT_NE(s.find(needle), std::string::npos) << needle;
}

}  // namespace
}  // namespace brimtala::framework::ipc
