// The desktop application framework: builder, plugins, managed state by type, the command
// dispatcher hook, the setup hook, one window with an embedded web view, events to the page,
// and the event loop. The portable part is core.cpp and app.cpp; the one backend, GTK 3 +
// WebKitGTK 4.1 (gtk/), supplies the main thread's dispatch, the window and the loop, and defines
// Builder::build. Only the backends and platform/plugins include GTK or WebKit headers.
//
// Threads: Builder, App::run and plugin `handle` calls run on the event-loop thread (the main
// thread). AppHandle and Responder may be used from any thread; what they do reaches the page on
// the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/app_config.h"
#include "platform/framework/emitter.h"
#include "platform/result.h"

namespace brimtala::framework {

using Json = nlohmann::json;

// Answers one page call exactly once: with a JSON value, or with an error text (the page's
// promise is rejected with that string). Move-only; callable from any thread. A Responder
// destroyed unanswered rejects the call, so no page promise is left pending.
class Responder {
 public:
  using Answer = std::function<void(Result<Json>)>;
  explicit Responder(Answer answer) : answer_(std::move(answer)) {}
  Responder(Responder&& o) noexcept : answer_(std::exchange(o.answer_, nullptr)) {}
  Responder& operator=(Responder&& o) noexcept {
    if (this != &o) {
      drop();
      answer_ = std::exchange(o.answer_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  ~Responder() { drop(); }

  void resolve(Json value) { finish(Result<Json>(std::move(value))); }
  void reject(std::string error) { finish(Err{std::move(error)}); }
  void answer(Result<Json> r) { finish(std::move(r)); }
  bool answered() const { return !answer_; }

 private:
  void finish(Result<Json> r) {
    if (auto a = std::exchange(answer_, nullptr)) a(std::move(r));
  }
  void drop() {
    if (answer_) reject("the call was dropped without an answer");
  }
  Answer answer_;
};

// One command call of the page, as the dispatcher receives it.
struct Invoke {
  std::string name;  // "play_sound", or "plugin:<plugin>|<operation>"
  Json args;         // always a JSON object
  Responder responder;
  // Permission context: the calling window's label and whether its page is the local origin.
  std::string window_label;
  bool local_origin = false;
};

class AppCore;
class EventLoop;
class Plugin;

// A cheap, copyable reference to the running application.
class AppHandle final : public EventEmitter {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // To every listener of the page; from any thread.
  Status emit(const std::string& event, const Json& payload) const override;

  // Runs `fn` on the event-loop thread, soon.
  void run_on_main(std::function<void()> fn) const;

  // Managed state, one value per type; nullptr when no value of that type is managed.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    add_state(std::type_index(typeid(T)), std::move(value));
  }

  // A registered plugin by its type; nullptr when none.
  template <class P>
  P* plugin() const {
    for (Plugin* p : plugins())
      if (auto* q = dynamic_cast<P*>(p)) return q;
    return nullptr;
  }

  AppCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<void> find_state(std::type_index t) const;
  void add_state(std::type_index t, std::shared_ptr<void> v) const;
  std::vector<Plugin*> plugins() const;
  std::shared_ptr<AppCore> core_;
};

// A plugin of the framework. Page calls named "plugin:<name()>|<op>" reach `handle` on the
// event-loop thread, after the capability check has let them through.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // At build, in registration order; a failure fails the build.
  virtual Status initialize(const AppHandle&) { return ok(); }
  virtual void handle(const std::string& op, Invoke& call, const AppHandle& app) = 0;
  // "plugin:resources|close" offers the id to each plugin in turn; true when it was this one's.
  virtual bool close_resource(uint64_t /*rid*/) { return false; }
  // When the event loop ends, in registration order.
  virtual void on_exit(const AppHandle&) {}
};

// Returns true when it took the call (and will answer it); false leaves the call untouched and
// the framework answers "Command <name> not found".
using InvokeHandler = std::function<bool(Invoke&, const AppHandle&)>;
using SetupHook = std::function<Status(const AppHandle&)>;

class App {
 public:
  App(App&&) noexcept;
  ~App();
  AppHandle handle() const;
  // Runs the event loop; returns its exit code once the window has been closed.
  int run();

 private:
  friend class Builder;
  App(std::shared_ptr<AppCore> core, EventLoop* loop);
  std::shared_ptr<AppCore> core_;
  EventLoop* loop_ = nullptr;  // owned by the core
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> p);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h);
  Builder& setup(SetupHook h);
  // Creates the event loop on this thread and initialises the plugins in order. Defined by the
  // backend, as build_with(config, <its loop>).
  Result<App> build(AppConfig config);

 private:
  using OpenEventLoop = Result<std::unique_ptr<EventLoop>> (*)(AppCore& core);
  Result<App> build_with(AppConfig config, OpenEventLoop open);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  InvokeHandler invoke_;
  SetupHook setup_;
};

}  // namespace brimtala::framework
