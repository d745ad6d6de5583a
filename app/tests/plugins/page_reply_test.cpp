// A page call answered on another thread (a pool task, the store's writer): the answer and the
// release of the web view's handle on the call both happen on the event-loop thread, even when
// the loop has sent the answer before the answering thread lets go of its own copy.
#include "platform/framework/page_reply.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/framework/core.h"
#include "platform/framework/ipc.h"
#include "platform/framework/tasks.h"
#include "platform/plugins/plugins.h"
#include "support/temp_folder.h"

using namespace brimtala;
using framework::Json;

namespace {

// The event loop, run by the test's thread. A post from another thread returns only once the
// loop has run the work, which is the order that leaves the answering thread with the last copy
// of the call. Work posted for later is kept, never run.
class HandOverLoop final : public framework::MainThread {
 public:
  void post(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    const uint64_t ticket = ++posted_;
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    if (std::this_thread::get_id() == loop_thread_) return;
    cv_.wait(lock, [&] { return ran_ >= ticket; });
  }
  uint64_t post_after(unsigned, std::function<void()> fn) override {
    later_.emplace(next_later_, std::move(fn));
    return next_later_++;
  }
  void cancel_post(uint64_t id) override { later_.erase(id); }
  void evaluate(const std::string&) override {}

  // `change` under the loop's lock, waking the loop.
  void record(const std::function<void()>& change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }
  // Runs posted work on this thread until `done` (read under the loop's lock) holds.
  void run_until(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    while (!done()) {
      cv_.wait(lock, [&] { return done() || !queue_.empty(); });
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        ++ran_;
        cv_.notify_all();
      }
    }
  }

 private:
  const std::thread::id loop_thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0, ran_ = 0;
  std::map<uint64_t, std::function<void()>> later_;
  uint64_t next_later_ = 1;
};

struct Seen {
  std::optional<std::string> answer;
  std::thread::id sent_on, released_on;
  bool released = false;
};

class RecordingReply final : public framework::PageReply {
 public:
  RecordingReply(HandOverLoop& loop, Seen& seen) : loop_(loop), seen_(seen) {}
  ~RecordingReply() override {
    loop_.record([&] {
      seen_.released = true;
      seen_.released_on = std::this_thread::get_id();
    });
  }
  void send(const std::string& answer) override {
    loop_.record([&] {
      seen_.answer = answer;
      seen_.sent_on = std::this_thread::get_id();
    });
  }

 private:
  HandOverLoop& loop_;
  Seen& seen_;
};

class PageReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    old_xdg = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    framework::AppConfig config;
    config.identifier = "studio.olvren.brimtala";
    std::vector<std::unique_ptr<framework::Plugin>> list;
    list.push_back(plugins::make_store_plugin());
    store = list.back().get();
    core =
        std::make_shared<framework::AppCore>(std::move(config), std::move(list), nullptr, nullptr);
    auto main = std::make_unique<HandOverLoop>();
    loop = main.get();
    core->attach(std::move(main));
    ASSERT_TRUE(core->initialize_plugins().ok());
  }
  void TearDown() override {
    core.reset();
    if (old_xdg)
      setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  // A page call to the store, answered on this thread.
  Json store_call(const std::string& op, Json args) {
    Seen seen;
    framework::Invoke call{
        "plugin:store|" + op, std::move(args),
        framework::page_responder(*loop, std::make_unique<RecordingReply>(*loop, seen)), "main",
        true};
    store->handle(op, call, core->handle());
    loop->run_until([&] { return seen.released; });
    auto answer = Json::parse(seen.answer.value_or("null"));
    EXPECT_TRUE(answer.contains("ok")) << op << ": " << answer.dump();
    return answer.value("ok", Json());
  }

  test::TempFolder data{"brimtala-page-reply"};
  std::optional<std::string> old_xdg;
  std::shared_ptr<framework::AppCore> core;
  HandOverLoop* loop = nullptr;
  framework::Plugin* store = nullptr;
};

TEST_F(PageReplies, AnAnswerFromAnotherThreadIsSentAndReleasedOnTheLoopThread) {
  const Json rid =
      store_call("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}});
  ASSERT_TRUE(rid.is_number_unsigned());

  struct Case {
    const char* name;
    // Hands the responder to another thread, which answers it (or not) and lets it go.
    std::function<void(framework::Responder)> answer_elsewhere;
    Result<Json> expected;
  };
  auto on_pool = [](std::function<void(framework::Responder&)> body) {
    return [body](framework::Responder r) {
      auto held = std::make_shared<framework::Responder>(std::move(r));
      framework::spawn_task([body, held] { body(*held); });
    };
  };
  const Case cases[] = {
      {"a pool task answers", on_pool([](framework::Responder& r) {
         r.resolve({{"n", 1}});
       }),
       Json{{"n", 1}}},
      {"a pool task drops the call", on_pool([](framework::Responder&) {}),
       Err{"the call was dropped without an answer"}},
      {"the store's writer answers a save",
       [&](framework::Responder r) {
         framework::Invoke call{"plugin:store|save", {{"rid", rid}}, std::move(r), "main", true};
         store->handle("save", call, core->handle());
       },
       Json(nullptr)},
  };
  const auto loop_thread = std::this_thread::get_id();
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      Seen seen;
      c.answer_elsewhere(
          framework::page_responder(*loop, std::make_unique<RecordingReply>(*loop, seen)));
      loop->run_until([&] { return seen.released; });
      EXPECT_EQ(seen.answer, framework::ipc::encode_answer(c.expected)) << c.name;
      EXPECT_EQ(seen.sent_on, loop_thread) << c.name << ": answer sent off the loop thread";
      EXPECT_EQ(seen.released_on, loop_thread) << c.name << ": released off the loop thread";
      if (::testing::Test::HasFailure()) break;
    }
  }
}

}  // namespace
