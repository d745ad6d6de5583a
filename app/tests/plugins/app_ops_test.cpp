// The four plugins inside the framework's call routing with the program's real configuration:
// every granted operation reaches its plugin for the window "main", anything else is refused
// before it runs, and the store's files follow the configured identifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "platform/framework/core.h"
#include "platform/framework/gtk/glib_dispatch.h"
#include "platform/plugins/plugins.h"
#include "support/temp_folder.h"
#include "x11_test_support.h"

using namespace brimtala;
using namespace brimtala::testing_x11;
using framework::Json;
namespace fs = std::filesystem;

namespace {

struct Press {
  framework::AppCore* core;
  plugins::ParsedShortcut shortcut;
  plugins::ShortcutState state;
};

// The loop these tests pump: GLib's default main context, with no page to run scripts in.
class PumpedLoop final : public framework::MainThread {
 public:
  void post(std::function<void()> fn) override { dispatch_.post(std::move(fn)); }
  uint64_t post_after(unsigned ms, std::function<void()> fn) override {
    return dispatch_.post_after(ms, std::move(fn));
  }
  void cancel_post(uint64_t id) override { dispatch_.cancel_post(id); }
  void evaluate(const std::string&) override {}

 private:
  framework::GlibDispatch dispatch_;
};

class AppOps : public ::testing::Test {
 protected:
  // Points XDG_DATA_HOME at the temporary folder before the core is built, so the store's files
  // land under `data`. The earlier value is kept for TearDown to restore. The shortcut plugin's
  // handler appends to `presses` through `this`, so every press the tests read comes through the
  // real routing.
  void SetUp() override {
    REQUIRE_DISPLAY();
    // getenv may return null when the variable is unset; that case becomes nullopt so TearDown
    // unsets it rather than setting it to an empty text.
    const char* old = std::getenv("XDG_DATA_HOME");
    old_xdg = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", data.c_str(), 1);

    std::vector<std::unique_ptr<framework::Plugin>> list;
    list.push_back(plugins::make_dialog_plugin());
    list.push_back(plugins::make_opener_plugin());
    list.push_back(plugins::make_store_plugin());
    list.push_back(std::make_unique<plugins::GlobalShortcutPlugin>(
        [this](const framework::AppHandle& app, const plugins::ParsedShortcut& s,
               plugins::ShortcutState st) { presses.push_back({app.core(), s, st}); }));
    // The context comes from the program's real configuration, so the capability rules checked
    // below are the ones the program ships with.
    core = std::make_shared<framework::AppCore>(
        config::generate_context(framework::EmbeddedAssets{}), std::move(list), nullptr, nullptr);
    // The loop is attached before the plugins initialize; posted work runs only while a test pumps
    // GLib's default context.
    core->attach(std::make_unique<PumpedLoop>());
    // An ASSERT in SetUp ends the test here, so no case runs against a core whose plugins failed
    // to start.
    ASSERT_TRUE(core->initialize_plugins().ok());
  }
  void TearDown() override {
    core.reset();  // releases the grabs
    // The environment is restored only after the core is gone, so nothing that still runs in the
    // core sees the test folder replaced.
    if (old_xdg)
      setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }

  // Sends one call as if it came from `window`, with `local` as given, then pumps the loop until
  // the responder fires. The defaults, "main" and local, are what the capability grants. If
  // pump_until gives up, the EXPECT fails and the result is Err "unanswered", so the caller's
  // ASSERT on ok() stops the case.
  Result<Json> call(const std::string& name, Json args, const std::string& window = "main",
                    bool local = true) {
    // A responder may be answered from another thread (the store's writer answers a save).
    std::mutex mu;
    // Written by the responder and read here, both under `mu`, because the answer may come from
    // another thread.
    std::optional<Result<Json>> got;
    core->dispatch(framework::Invoke{name, std::move(args), framework::Responder([&](Result<Json> r) {
                                       std::lock_guard lock(mu);
                                       got = std::move(r);
                                     }),
                                     window, local});
    auto answered = [&] {
      std::lock_guard lock(mu);
      return got.has_value();
    };
    EXPECT_TRUE(pump_until(answered)) << name << " was never answered";
    std::lock_guard lock(mu);
    return got ? *got : Result<Json>(Err{"unanswered"});
  }

  // `tmp` is declared before `data`, so the folder exists before the reference to its path is
  // bound.
  test::TempFolder tmp{"brimtala-app-ops"};
  const fs::path& data = tmp.path();
  std::optional<std::string> old_xdg;
  std::vector<Press> presses;
  std::shared_ptr<framework::AppCore> core;
};

// Binary mode reads the file byte for byte, so the expected text must match its newlines and
// indentation exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(AppOps, EveryStoreOperationWorksForTheMainWindowAndTheFileFollowsTheIdentifier) {
  // "load" answers with a resource id; every later step passes it back as "rid".
  auto rid = call("plugin:store|load", {{"path", "brimtala-store.json"}});
  ASSERT_TRUE(rid.ok()) << rid.error();
  const Json r = rid.value();
  struct Step {
    const char* op;
    Json args;
    Json answer;
  };
  // The steps run in order and each depends on the state the previous ones left. "set" adds
  // settings and "save" writes it. "delete" drops it, but "reload" reads the saved file back, so
  // "length" is 1 again. "clear" then "reset" leave 0. "get" answers a pair: the value and true
  // for found.
  const Step steps[] = {
      {"get_store", {{"path", "brimtala-store.json"}}, r},
      {"set", {{"rid", r}, {"key", "settings"}, {"value", {{"masterVolume", 0.8}}}}, nullptr},
      {"get", {{"rid", r}, {"key", "settings"}}, Json::parse(R"([{"masterVolume": 0.8}, true])")},
      {"has", {{"rid", r}, {"key", "settings"}}, true},
      {"keys", {{"rid", r}}, Json::parse(R"(["settings"])")},
      {"values", {{"rid", r}}, Json::parse(R"([{"masterVolume": 0.8}])")},
      {"entries", {{"rid", r}}, Json::parse(R"([["settings", {"masterVolume": 0.8}]])")},
      {"length", {{"rid", r}}, 1},
      {"save", {{"rid", r}}, nullptr},
      {"delete", {{"rid", r}, {"key", "settings"}}, true},
      {"reload", {{"rid", r}}, nullptr},
      {"length", {{"rid", r}}, 1},
      {"clear", {{"rid", r}}, nullptr},
      {"reset", {{"rid", r}}, nullptr},
      {"length", {{"rid", r}}, 0},
  };
  for (const auto& s : steps) {
    auto a = call(std::string("plugin:store|") + s.op, s.args);
    ASSERT_TRUE(a.ok()) << s.op << ": " << a.error();
    EXPECT_EQ(a.value(), s.answer) << s.op;
  }
  // This is set after the reset, so the exit save must contain "sounds" alone. The cleared
  // "settings" would show up here if the reset had not taken effect.
  ASSERT_TRUE(call("plugin:store|set", {{"rid", r}, {"key", "sounds"}, {"value", Json::array()}})
                  .ok());
  // The exit save writes what the store holds, in the identifier's folder.
  core->exit_plugins();
  EXPECT_EQ(slurp(data / "studio.olvren.brimtala" / "brimtala-store.json"),
            "{\n  \"sounds\": []\n}");
}

// The store's file is written later than the close answers, so the test pumps until it appears. A
// second close of the same id must fail, which shows the first one voided it.
TEST_F(AppOps, ClosingAStoreResourceKeepsItsChangeAndVoidsTheId) {
  const Json r = call("plugin:store|load", {{"path", "x.json"}}).value();
  ASSERT_TRUE(call("plugin:store|set", {{"rid", r}, {"key", "k"}, {"value", 1}}).ok());
  auto closed = call("plugin:resources|close", {{"rid", r}});
  ASSERT_TRUE(closed.ok()) << closed.error();
  const fs::path file = data / "studio.olvren.brimtala" / "x.json";
  ASSERT_TRUE(pump_until([&] { return fs::exists(file); })) << "the pending change was not saved";
  EXPECT_EQ(slurp(file), "{\n  \"k\": 1\n}");
  auto again = call("plugin:resources|close", {{"rid", r}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "resource id " + r.dump() + " is invalid");
}

TEST_F(AppOps, HotkeyOperationsRegisterAllOrNoneAndPressesReachTheHandler) {
  struct Step {
    const char* op;
    Json args;
    Result<Json> answer;
  };
  // Each failed "register" is followed by "is_registered" on the shortcut that would have been
  // new, to show a refused call registers nothing. Writing the modifiers as Alt+Ctrl still matches
  // Ctrl+Alt.
  const Step steps[] = {
      {"register", {{"shortcuts", {"Ctrl+Alt+KeyJ"}}}, Json(nullptr)},
      {"is_registered", {{"shortcut", "Alt+Ctrl+KeyJ"}}, Json(true)},
      // One refused: the other one of the same call is not left registered.
      {"register", {{"shortcuts", {"Ctrl+Alt+KeyK", "Ctrl+Alt+KeyJ"}}},
       Err{"Ctrl+Alt+KeyJ is already registered"}},
      {"is_registered", {{"shortcut", "Ctrl+Alt+KeyK"}}, Json(false)},
      {"register", {{"shortcuts", {"Ctrl+Alt+KeyK", "Ctrl+Foo"}}},
       Err{"'Ctrl+Foo': unknown key 'Foo'"}},
      {"is_registered", {{"shortcut", "Ctrl+Alt+KeyK"}}, Json(false)},
      {"register", {{"shortcuts", "Ctrl+KeyA"}},
       Err{"invalid args: 'shortcuts' must be an array of texts"}},
      {"is_registered", {{"shortcut", ""}}, Err{"'': empty shortcut"}},
  };
  for (const auto& s : steps) {
    const Result<Json>& want = s.answer;
    auto a = call(std::string("plugin:global-shortcut|") + s.op, s.args);
    ASSERT_EQ(a.ok(), want.ok()) << s.op << " " << s.args.dump();
    if (want.ok())
      EXPECT_EQ(a.value(), want.value()) << s.op << " " << s.args.dump();
    else
      EXPECT_EQ(a.error(), want.error()) << s.op << " " << s.args.dump();
  }

  // xdotool presses the keys on the test display. The grab registered above yields one Pressed and
  // one Released, so the wait is for at least two.
  xdotool("key ctrl+alt+j");
  ASSERT_TRUE(pump_until([&] { return presses.size() >= 2; }));
  auto j = plugins::parse_shortcut("Ctrl+Alt+KeyJ").value();
  EXPECT_EQ(presses[0].core, core.get()) << "the handler got another application";
  EXPECT_EQ(presses[0].shortcut, j);
  EXPECT_EQ(presses[0].state, plugins::ShortcutState::Pressed);
  EXPECT_EQ(presses[1].state, plugins::ShortcutState::Released);

  // After a successful unregister, a second one is refused because the shortcut is no longer held.
  ASSERT_TRUE(call("plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Alt+KeyJ"}}}).ok());
  auto twice = call("plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Alt+KeyJ"}}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Ctrl+Alt+KeyJ is not registered");
}

TEST_F(AppOps, DialogAndOpenerCallsReachTheirPlugins) {
  // Bad arguments answer at once, which shows the call got to the plugin without a dialog.
  const std::pair<std::string, Json> cases[] = {
      {"plugin:dialog|open", {{"options", {{"filters", 1}}}}},
      {"plugin:dialog|save", {{"options", {{"filters", 1}}}}},
      {"plugin:dialog|message", Json::object()},
      {"plugin:opener|open_url", {{"url", "ftp://example.com"}}},
  };
  // Indexed in parallel with `cases`: the two arrays must keep the same length and order.
  const std::string errors[] = {
      "invalid args: 'filters' must be an array",
      "invalid args: 'filters' must be an array",
      "invalid args: 'message' must be a text",
      "the address 'ftp://example.com' is not allowed to be opened: only mailto:, tel:, "
      "http:// and https:// addresses are",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto a = call(cases[i].first, cases[i].second);
    ASSERT_FALSE(a.ok()) << cases[i].first;
    EXPECT_EQ(a.error(), errors[i]);
  }
}

// The cases cover a window outside the grant ("settings", "popup"), a non-local call from "main",
// a store "close" operation, and a plugin with no grant at all.
TEST_F(AppOps, CallsOutsideTheCapabilityAreRefusedAndDoNotRun) {
  struct Case {
    std::string name;
    Json args;
    std::string window;
    bool local;
  } cases[] = {
      {"plugin:store|load", {{"path", "other.json"}}, "settings", true},
      {"plugin:store|load", {{"path", "other.json"}}, "main", false},
      {"plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Alt+KeyL"}}}, "popup", true},
      {"plugin:store|close", {{"rid", 1}}, "main", true},
      {"plugin:window|set_title", {{"value", "x"}}, "main", true},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args, c.window, c.local);
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error(), "Command " + c.name + " not allowed by ACL") << c.window;
  }
  // The exit save runs before the check, so a "load" that had slipped through would have left
  // other.json behind.
  core->exit_plugins();
  EXPECT_FALSE(fs::exists(data / "studio.olvren.brimtala" / "other.json"));
  // The shortcut plugin still answers after exit_plugins; false shows the refused "register" never
  // took the key.
  auto registered = call("plugin:global-shortcut|is_registered", {{"shortcut", "Ctrl+Alt+KeyL"}});
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(registered.value(), Json(false));
}

}  // namespace
