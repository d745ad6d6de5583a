// The builder and App, apart from any backend: the backend's Builder::build hands its event
// loop to build_with, and App::run runs that loop.
#include <utility>

#include "platform/fatal.h"
#include "platform/framework/core.h"
#include "platform/framework/framework.h"

namespace brimtala::framework {

App::App(std::shared_ptr<AppCore> core, EventLoop* loop) : core_(std::move(core)), loop_(loop) {}
App::App(App&&) noexcept = default;
App::~App() = default;

// A moved-from App has no core and yields a default handle, which does nothing.
AppHandle App::handle() const { return core_ ? core_->handle() : AppHandle(); }

int App::run() {
  int code = loop_->run();
  // Runs after the loop returns; exit_plugins acts only once, so a backend that already ran it
  // inside a handler gets no second run.
  core_->exit_plugins();
  return code;
}

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler h) {
  invoke_ = std::move(h);
  return *this;
}

Builder& Builder::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}

// Moves the builder's plugins, handler, hook and states out, leaving the builder without them.
Result<App> Builder::build_with(AppConfig config, OpenEventLoop open) {
  auto core = std::make_shared<AppCore>(std::move(config), std::move(plugins_), std::move(invoke_),
                                        std::move(setup_));
  for (auto& [type, value] : states_) core->add_state(type, std::move(value));
  states_.clear();
  auto loop = open(*core);
  if (!loop) return Err{loop.error()};
  // The raw pointer is taken before ownership of the loop passes to the core, which keeps it alive
  // for App; attach comes before initialize_plugins, so a plugin's initialize can already emit or
  // post work.
  EventLoop* running = loop.value().get();
  core->attach(std::move(loop).value());
  Status s = core->initialize_plugins();
  if (!s) return Err{s.error()};
  return App(std::move(core), running);
}

void AppCore::ready(EventLoop& loop) {
  if (ready_) return;
  ready_ = true;
  for (const WindowConfig& w : config_.windows)
    if (w.create) loop.open_window(w);
  Status s = run_setup();
  if (!s) fatal("error while running the setup hook: " + s.error());
}

}  // namespace brimtala::framework
