// The framework's own state and call routing, apart from any backend: plugins, managed state,
// the listener table, the dispatch of page calls and the delivery of events, the builder and
// App (app.cpp). A backend (gtk/gtk_app.cpp) provides the EventLoop: its main-thread dispatch, its
// window and its event loop; tests provide a scripted MainThread.
//
// Threads: dispatch, the listener table and plugin calls belong to the event-loop thread;
// emit, run_on_main and the state table may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/framework/framework.h"

namespace brimtala::framework {

inline constexpr const char* kFrameworkVersion = "1.0.0";

// Work for the event-loop thread.
class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // Runs `fn` on the event-loop thread, soon; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` once on the event-loop thread, `ms` from now; a non-zero id for cancel_post.
  // Event-loop thread only.
  virtual uint64_t post_after(unsigned ms, std::function<void()> fn) = 0;
  // `fn` of that id will not run; an id that has run or was cancelled is ignored. Event-loop
  // thread only.
  virtual void cancel_post(uint64_t id) = 0;
};

// What the core needs of the event loop and the page.
class MainThread : public Dispatch {
 public:
  // Runs a script in the page; event-loop thread only.
  virtual void evaluate(const std::string& script) = 0;
};

// What a backend adds: the window and the loop itself. Made by the backend's Builder::build on
// the thread that will run the loop.
class EventLoop : public MainThread {
 public:
  // The window for one configured window (the backend may show one only). Event-loop thread.
  virtual void open_window(const WindowConfig& window) = 0;
  // Calls AppCore::ready ahead of any page call, then runs until the window is closed or the
  // process is asked to end (a signal); gives the exit code.
  virtual int run() = 0;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppConfig config, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler invoke,
          SetupHook setup);
  ~AppCore();

  void attach(std::unique_ptr<MainThread> main);
  MainThread* main_thread() const { return main_.get(); }
  const AppConfig& config() const { return config_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  std::shared_ptr<void> find_state(std::type_index t) const;
  void add_state(std::type_index t, std::shared_ptr<void> v);
  std::vector<Plugin*> plugins() const;

  Status initialize_plugins();
  Status run_setup();
  // The loop's ready moment: the configured windows, then the setup hook (whose failure ends
  // the process). Once; later calls do nothing, as an automation session may ask for the window
  // before the loop's first turn. Event-loop thread.
  void ready(EventLoop& loop);
  // The plugins' exit work (the stores' last save). Once: a backend whose system may end the
  // process as soon as a handler returns runs it inside that handler, ahead of the run's end.
  // Event-loop thread.
  void exit_plugins();

  // Routes one page call and makes sure it is answered once. Event-loop thread.
  void dispatch(Invoke call);

  Status emit(const std::string& event, const Json& payload);
  void run_on_main(std::function<void()> fn);

  // A new document has no listeners yet; the old one's ids are void.
  void forget_listeners();
  bool has_listener(const std::string& event) const;

 private:
  void dispatch_plugin(Invoke& call);
  void handle_event(const std::string& op, Invoke& call);
  void handle_app(const std::string& op, Invoke& call);
  void handle_resources(const std::string& op, Invoke& call);
  void deliver(const std::string& event, const Json& payload);

  AppConfig config_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_;
  SetupHook setup_;
  std::unique_ptr<MainThread> main_;
  bool ready_ = false;
  bool exited_ = false;

  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex listen_mu_;
  std::map<std::string, std::set<uint64_t>> listeners_;
  uint64_t next_listener_id_ = 1;
};

// Event names the page may use: letters, digits, '-', '/', ':' and '_', not empty.
bool valid_event_name(std::string_view name);

}  // namespace brimtala::framework
