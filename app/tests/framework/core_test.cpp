/*
 * Tests AppCore's dispatch of page calls without a real window. The Dispatch fixture builds a core
 * from a config with one window, "main", and one capability, plus two RecordingPlugin instances
 * that log and answer "name:op", and a command handler each test can replace. It then attaches a
 * ScriptedLoop as the main loop, which collects scripts sent to the page and holds posted work
 * until run_posted. Each call is dispatched with a Responder that records a single answer. Tests
 * then read back refusals, routing to the handler or a plugin, app queries, resource closing,
 * event delivery, plugin start and exit order, and managed state.
 */
#include "platform/framework/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "platform/framework/ipc.h"
#include "support/scripted_loop.h"

namespace brimtala::framework {
namespace {

using FakeMain = test::ScriptedLoop;

// Plugin stub: it logs init, handle and exit, answers every operation with "name:op", claims only
// the resource id in owned_rid, and fails initialize while fail_init is set.
class RecordingPlugin final : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  Status initialize(const AppHandle&) override {
    log_->push_back("init " + name_);
    if (fail_init) return Err{"no display"};
    return ok();
  }
  void handle(const std::string& op, Invoke& call, const AppHandle&) override {
    log_->push_back("handle " + name_ + " " + op);
    call.responder.resolve(name_ + ":" + op);
  }
  bool close_resource(uint64_t rid) override { return rid == owned_rid; }
  void on_exit(const AppHandle&) override { log_->push_back("exit " + name_); }
  bool fail_init = false;
  uint64_t owned_rid = 0;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// One recorded answer; until the responder fills it, result holds a null Json.
struct Answer {
  bool answered = false;
  Result<Json> result = Json();
};

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    AppConfig cfg;
    cfg.product_name = "Brimtala";
    cfg.version = "1.0.0";
    cfg.identifier = "studio.olvren.brimtala";
    WindowConfig w;
    w.label = "main";
    cfg.windows.push_back(w);
    // The capability grants the store, event, app and resources operations and dialog|open to
    // window "main" for local pages only; no plugin named dialog is registered, so dialog|open
    // passes the ACL but is not found.
    cfg.capabilities.push_back(
        {"default",
         {"main"},
         true,
         {"plugin:store|load", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
          "plugin:event|emit_to", "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
          "plugin:app|framework_version", "plugin:resources|close", "plugin:dialog|open"}});
    std::vector<std::unique_ptr<Plugin>> plugins;
    auto store = std::make_unique<RecordingPlugin>("store", &log_);
    // The store plugin claims resource 7, which the resources|close test relies on.
    store->owned_rid = 7;
    store_ = store.get();
    plugins.push_back(std::move(store));
    plugins.push_back(std::make_unique<RecordingPlugin>("global-shortcut", &log_));
    // The handler lambda reaches handler_ through this, so a test can swap handler_ after the core
    // is built.
    core_ = std::make_shared<AppCore>(
        std::move(cfg), std::move(plugins),
        [this](Invoke& call, const AppHandle&) { return handler_(call); }, nullptr);
    // The core owns the loop; main_ keeps a raw pointer for reading scripts and running posted
    // work.
    auto main = std::make_unique<FakeMain>();
    main_ = main.get();
    core_->attach(std::move(main));
  }

  // Dispatches a call from the window "main" on the local origin and returns its answer.
  Answer call(const std::string& name, Json args = Json::object(), std::string window = "main",
              bool local = true) {
    // The answer sits in a shared_ptr because the responder may outlive this call; the copy
    // returned right after dispatch holds only what was answered during dispatch.
    auto answer = std::make_shared<Answer>();
    Responder r([answer](Result<Json> res) {
      EXPECT_FALSE(answer->answered) << "answered twice";
      answer->answered = true;
      answer->result = std::move(res);
    });
    core_->dispatch(Invoke{name, std::move(args), std::move(r), std::move(window), local});
    return *answer;
  }

  // Returns the error text, or the value as "<ok ...>", so an unexpected success shows up in the
  // string comparison.
  static std::string error_of(const Answer& a) {
    EXPECT_TRUE(a.answered);
    return a.result.ok() ? "<ok " + a.result.value().dump() + ">" : a.result.error();
  }

  // By default the handler declines every command.
  std::function<bool(Invoke&)> handler_ = [](Invoke&) { return false; };
  std::vector<std::string> log_;
  RecordingPlugin* store_ = nullptr;
  FakeMain* main_ = nullptr;
  std::shared_ptr<AppCore> core_;
};

TEST_F(Dispatch, RefusedAndUnknownCallsGetTheirExactTexts) {
  struct Case {
    const char* name;
    const char* window;
    bool local;
    const char* error;
  };
  // A remote page is refused before any lookup, so even an unknown name reads as an ACL refusal;
  // names without the plugin: prefix pass the ACL for a local page and go to the handler, and a
  // name differing only in case is simply unknown.
  const Case cases[] = {
      {"foo", "main", true, "Command foo not found"},
      {"Play_sound", "main", true, "Command Play_sound not found"},
      // A page that is not the program's own reaches no command, known or not.
      {"play_sound", "main", false, "Command play_sound not allowed by ACL"},
      {"foo", "main", false, "Command foo not allowed by ACL"},
      {"plugin:window|set_title", "main", true,
       "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:store|load", "main", false, "Command plugin:store|load not allowed by ACL"},
      {"plugin:store|load", "settings", true, "Command plugin:store|load not allowed by ACL"},
      // Granted, but no module of that name is there.
      {"plugin:dialog|open", "main", true, "Command plugin:dialog|open not found"},
  };
  std::vector<std::string> handled;
  handler_ = [&](Invoke& c) {
    handled.push_back(c.name);
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call(c.name, Json::object(), c.window, c.local)), c.error);
  }
  EXPECT_TRUE(log_.empty()) << "a refused call reached a plugin";
  // Only the two local names without the plugin: prefix reached the handler.
  EXPECT_EQ(handled, (std::vector<std::string>{"foo", "Play_sound"}));
}

TEST_F(Dispatch, CommandsGoToTheHandlerAndGrantedOperationsToTheirPlugin) {
  std::vector<std::string> seen;
  handler_ = [&](Invoke& c) {
    seen.push_back(c.name);
    if (c.name != "play_sound") return false;
    c.responder.resolve(c.args["path"]);
    return true;
  };
  auto played = call("play_sound", {{"path", "/a.mp3"}});
  ASSERT_TRUE(played.result.ok());
  EXPECT_EQ(played.result.value(), "/a.mp3");

  auto loaded = call("plugin:store|load", {{"path", "x.json"}});
  ASSERT_TRUE(loaded.result.ok());
  EXPECT_EQ(loaded.result.value(), "store:load");
  // Plugin operations go straight to their plugin and are never offered to the handler.
  EXPECT_EQ(seen, std::vector<std::string>{"play_sound"}) << "plugin calls bypass the handler";
}

TEST_F(Dispatch, EveryCallIsAnsweredOnce) {
  // A handler that answers and still says false must not get a second answer.
  handler_ = [](Invoke& c) {
    // The handler's own rejection counts as the answer even though it returns false, so no
    // not-found text follows it.
    c.responder.reject("own answer");
    return false;
  };
  EXPECT_EQ(error_of(call("x")), "own answer");

  // One that takes the call and drops it: the page still gets an answer.
  handler_ = [](Invoke& c) {
    // Moving the Invoke out takes its responder along; when taken is destroyed unanswered, the
    // page gets the dropped-call text.
    Invoke taken = std::move(c);
    return true;
  };
  EXPECT_EQ(error_of(call("x")), "the call was dropped without an answer");

  // One that throws.
  handler_ = [](Invoke&) -> bool { throw std::runtime_error("boom"); };
  EXPECT_EQ(error_of(call("x")), "command x failed: boom");
}

TEST_F(Dispatch, AppQueriesAnswerFromTheConfiguration) {
  // Name, version and identifier come from the fixture's config, and framework_version from
  // kFrameworkVersion.
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:app|name", "Brimtala"},
      {"plugin:app|version", "1.0.0"},
      {"plugin:app|identifier", "studio.olvren.brimtala"},
      {"plugin:app|framework_version", kFrameworkVersion},
  };
  for (const auto& [name, value] : cases) {
    auto a = call(name);
    ASSERT_TRUE(a.result.ok()) << name;
    EXPECT_EQ(a.result.value(), value);
  }
}

TEST_F(Dispatch, ResourcesCloseAsksThePluginsInTurn) {
  // resources|close asks each plugin in turn: store claims 7, nothing claims 8, and a missing rid
  // gives the argument error that names the key and the command.
  auto closed = call("plugin:resources|close", {{"rid", 7}});
  ASSERT_TRUE(closed.result.ok()) << error_of(closed);
  EXPECT_EQ(error_of(call("plugin:resources|close", {{"rid", 8}})), "resource id 8 is invalid");
  EXPECT_EQ(error_of(call("plugin:resources|close", Json::object())),
            "invalid args `rid` for command `close`: command close missing required key rid");
}

TEST_F(Dispatch, EventsReachThePageOnlyWhileItListens) {
  auto listened = call("plugin:event|listen", {{"event", "sound-finished"}});
  ASSERT_TRUE(listened.result.ok()) << error_of(listened);
  Json id = listened.result.value();
  ASSERT_TRUE(id.is_number_unsigned());

  // From another thread: nothing is evaluated until the loop runs the posted delivery.
  std::thread([&] { ASSERT_TRUE(core_->emit("sound-finished", "abc").ok()); }).join();
  EXPECT_TRUE(main_->scripts.empty());
  main_->run_posted();
  ASSERT_EQ(main_->scripts.size(), 1u);
  EXPECT_EQ(main_->scripts[0], ipc::dispatch_script("sound-finished", "abc"));

  // An event nobody listens to is not sent to the page at all.
  ASSERT_TRUE(core_->emit("hotkey-triggered", "s1").ok());
  main_->run_posted();
  EXPECT_EQ(main_->scripts.size(), 1u);

  // Once the only listener is removed by its id, a later emit of that event is no longer
  // delivered.
  ASSERT_TRUE(call("plugin:event|unlisten", {{"event", "sound-finished"}, {"eventId", id}}).result.ok());
  ASSERT_TRUE(core_->emit("sound-finished", "def").ok());
  main_->run_posted();
  EXPECT_EQ(main_->scripts.size(), 1u);
}

TEST_F(Dispatch, ListenerIdsAreDistinctAndANewDocumentStartsWithNone) {
  auto a = call("plugin:event|listen", {{"event", "e"}});
  auto b = call("plugin:event|listen", {{"event", "e"}});
  ASSERT_TRUE(a.result.ok() && b.result.ok());
  EXPECT_NE(a.result.value(), b.result.value());
  // Dropping one of two listeners keeps the event delivered.
  ASSERT_TRUE(call("plugin:event|unlisten", {{"event", "e"}, {"eventId", a.result.value()}}).result.ok());
  // One remaining listener keeps the event live; forget_listeners then drops every listener at
  // once.
  EXPECT_TRUE(core_->has_listener("e"));
  core_->forget_listeners();
  EXPECT_FALSE(core_->has_listener("e"));
}

TEST_F(Dispatch, PageEmitsReachThePageListeners) {
  ASSERT_TRUE(call("plugin:event|listen", {{"event", "ping"}}).result.ok());
  // Emits made by the page run during dispatch, so their scripts appear without run_posted: emit,
  // emit_to by label and emit_to with a WebviewWindow target each deliver one, while target
  // "other" is answered without a script, giving three in all.
  ASSERT_TRUE(call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}).result.ok());
  ASSERT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}}).result.ok());
  ASSERT_TRUE(call("plugin:event|emit_to",
                   {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "ping"}})
                  .result.ok());
  // A target that is not this window is answered but not delivered.
  ASSERT_TRUE(call("plugin:event|emit_to", {{"target", "other"}, {"event", "ping"}}).result.ok());
  ASSERT_EQ(main_->scripts.size(), 3u);
  EXPECT_EQ(main_->scripts[0], ipc::dispatch_script("ping", {{"n", 1}}));
  // emit_to without a payload delivers null.
  EXPECT_EQ(main_->scripts[1], ipc::dispatch_script("ping", nullptr));
}

TEST_F(Dispatch, BadEventArgumentsAreRefused) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // A missing key gives an error naming the key and the command; a wrong type names the value
  // received; a string event name that is empty or holds a space is refused; eventId must be a
  // non-negative integer.
  const Case cases[] = {
      {"plugin:event|listen", Json::object(),
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"plugin:event|listen", {{"event", 5}},
       "invalid args `event` for command `listen`: invalid type: integer 5, expected a string"},
      {"plugin:event|listen", {{"event", "bad name"}}, "invalid event name: bad name"},
      {"plugin:event|listen", {{"event", ""}}, "invalid event name: "},
      {"plugin:event|unlisten", {{"event", "e"}},
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
      {"plugin:event|unlisten", {{"event", "e"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid type: integer -1, expected a "
       "non-negative integer"},
      {"plugin:event|emit_to", {{"event", "e"}},
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.name, c.args)), c.error) << c.args.dump();
  // emit from the core checks event names as well.
  EXPECT_FALSE(core_->emit("no spaces", 1).ok());
}

TEST_F(Dispatch, PluginsInitialiseAndExitInOrderAndAFailureNamesThePlugin) {
  // Plugins initialise in registration order, and exit_plugins runs in that same order, not
  // reversed.
  ASSERT_TRUE(core_->initialize_plugins().ok());
  core_->exit_plugins();
  EXPECT_EQ(log_, (std::vector<std::string>{"init store", "init global-shortcut", "exit store",
                                            "exit global-shortcut"}));
  // When the first plugin fails, its error names it and no later plugin is initialised.
  store_->fail_init = true;
  log_.clear();
  Status s = core_->initialize_plugins();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "plugin store failed to initialize: no display");
  EXPECT_EQ(log_, std::vector<std::string>{"init store"}) << "later plugins must not start";
}

struct Counter {
  int n = 0;
};

// Eight threads race to manage a Counter; each finds a value right after its own manage, and a
// later manage leaves the first stored value in place.
TEST_F(Dispatch, ManagedStateIsOneValuePerTypeFromAnyThread) {
  AppHandle app = core_->handle();
  EXPECT_EQ(app.state<Counter>(), nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto c = std::make_shared<Counter>();
      c->n = i;
      app.manage(c);
      if (app.state<Counter>()) ++seen;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.load(), 8);
  auto first = app.state<Counter>();
  ASSERT_NE(first, nullptr);
  app.manage(std::make_shared<Counter>());
  EXPECT_EQ(app.state<Counter>(), first) << "a managed value must not be replaced";
  // plugin<T>() finds a registered plugin by its type.
  EXPECT_NE(app.plugin<RecordingPlugin>(), nullptr);
}

// A default AppHandle has no core: emit fails, state is null, and run_on_main does not run the
// closure.
TEST(AppHandleWithoutApp, DoesNothingAndSaysSo) {
  AppHandle none;
  EXPECT_FALSE(none.emit("e", 1).ok());
  EXPECT_EQ(none.state<Counter>(), nullptr);
  none.run_on_main([] { FAIL() << "ran without an application"; });
}

}  // namespace
}  // namespace brimtala::framework
