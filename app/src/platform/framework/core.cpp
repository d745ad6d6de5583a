/*
 * Routes page calls and delivers events. dispatch sends "plugin:" names through dispatch_plugin,
 * which checks the capabilities, then tries the built-in event, app and resources modules and
 * finally the plugin of that name; other names go to the invoke handler, and only from the local
 * origin. handle_event keeps the listener table under listen_mu_, deliver runs the page's dispatch
 * script only for an event that has a listener, and emit reaches deliver by posting to the main
 * thread. Managed state lives in a type-keyed map under state_mu_.
 */
#include "platform/framework/core.h"

#include <exception>

#include "platform/framework/acl.h"
#include "platform/framework/args.h"
#include "platform/framework/ipc.h"

namespace brimtala::framework {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";

std::string not_found(const std::string& name) { return "Command " + name + " not found"; }

// Reads an argument, or answers the call with the argument error.
template <class T>
bool read(Invoke& call, Result<T> r, T& out) {
  // On failure the call is already answered, so each caller must return at once on false to avoid
  // a second answer.
  if (!r) {
    call.responder.reject(r.error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

// An emit_to target: a window label, or {kind, label}.
std::string target_label(const Json& target) {
  // A string is the label itself; in an object the label wins over kind, {"kind":"Any"} means
  // every window, and anything else gives an empty label, which by label_matches matches only an
  // empty window label.
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto l = target.find("label");
    if (l != target.end() && l->is_string()) return l->get<std::string>();
    auto k = target.find("kind");
    if (k != target.end() && k->is_string() && k->get<std::string>() == "Any") return "*";
  }
  return {};
}
}  // namespace

// For example "app:ready" and "a/b_c-1" pass, while "a b" or "a.b" fail.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppCore::AppCore(AppConfig config, std::vector<std::unique_ptr<Plugin>> plugins,
                 InvokeHandler invoke, SetupHook setup)
    : config_(std::move(config)),
      plugins_(std::move(plugins)),
      invoke_(std::move(invoke)),
      setup_(std::move(setup)) {}

AppCore::~AppCore() {
  // Plugins may still cancel work they posted for later (the stores' delayed saves): they go
  // while the main thread is there.
  plugins_.clear();
}

void AppCore::attach(std::unique_ptr<MainThread> main) { main_ = std::move(main); }

std::shared_ptr<void> AppCore::find_state(std::type_index t) const {
  std::lock_guard lock(state_mu_);
  auto it = states_.find(t);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::add_state(std::type_index t, std::shared_ptr<void> v) {
  std::lock_guard lock(state_mu_);
  // One value per type: the first one stays, as the commands may already hold it.
  states_.emplace(t, std::move(v));
}

std::vector<Plugin*> AppCore::plugins() const {
  std::vector<Plugin*> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) out.push_back(p.get());
  return out;
}

Status AppCore::initialize_plugins() {
  AppHandle app = handle();
  for (auto& p : plugins_) {
    // Stops at the first failure, and the plugins after it are not initialized.
    Status s = p->initialize(app);
    if (!s) return Err{"plugin " + std::string(p->name()) + " failed to initialize: " + s.error()};
  }
  return ok();
}

Status AppCore::run_setup() {
  if (!setup_) return ok();
  return setup_(handle());
}

void AppCore::exit_plugins() {
  // exited_ keeps a second call, from the backend's handler and then App::run, from running the
  // exit work twice.
  if (exited_) return;
  exited_ = true;
  AppHandle app = handle();
  for (auto& p : plugins_) p->on_exit(app);
}

void AppCore::dispatch(Invoke call) {
  try {
    // The prefix is checked first, so plugin calls are never refused by the local-origin rule
    // below; for them only each capability's local flag counts.
    if (call.name.starts_with(kPluginPrefix)) {
      dispatch_plugin(call);
    } else if (!call.local_origin) {
      // The commands play files and take system-wide keys: only the program's own page may.
      call.responder.reject("Command " + call.name + " not allowed by ACL");
    } else {
      // false from the handler means the call was not taken; a handler that answered and still
      // returned false gets no second answer.
      bool took = invoke_ && invoke_(call, handle());
      if (!took && !call.responder.answered()) call.responder.reject(not_found(call.name));
    }
  } catch (const std::exception& e) {
    // A handler's bug must not leave the page's promise pending or unwind through GLib.
    if (!call.responder.answered())
      call.responder.reject("command " + call.name + " failed: " + e.what());
  }
}

void AppCore::dispatch_plugin(Invoke& call) {
  // The capability check comes before the name is split, so a malformed or unknown name in a call
  // the capabilities do not grant is refused as not allowed, not as not found.
  if (auto refused = check_permission(config_.capabilities, call.name, call.window_label,
                                      call.local_origin)) {
    call.responder.reject(*refused);
    return;
  }
  // "plugin:event|listen" gives module "event" and op "listen"; the split is at the first bar, so
  // any later bar stays in op.
  std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    call.responder.reject(not_found(call.name));
    return;
  }
  std::string module(rest.substr(0, bar));
  std::string op(rest.substr(bar + 1));
  // Built-in modules come before plugins, so a plugin named event, app or resources is never
  // reached.
  if (module == "event") return handle_event(op, call);
  if (module == "app") return handle_app(op, call);
  if (module == "resources") return handle_resources(op, call);
  for (auto& p : plugins_) {
    if (p->name() == module) {
      p->handle(op, call, handle());
      return;
    }
  }
  call.responder.reject(not_found(call.name));
}

void AppCore::handle_event(const std::string& op, Invoke& call) {
  std::string event;
  if (op == "listen") {
    if (!read(call, args::read_string(call.args, "event", op), event)) return;
    if (!valid_event_name(event)) return call.responder.reject("invalid event name: " + event);
    uint64_t id;
    {
      std::lock_guard lock(listen_mu_);
      // Ids start at 1 and grow across all events; forget_listeners does not reset the counter, so
      // an id is not reused.
      id = next_listener_id_++;
      listeners_[event].insert(id);
    }
    return call.responder.resolve(id);
  }
  if (op == "unlisten") {
    uint64_t id = 0;
    // An unknown event or id still resolves, so a second unlisten of the same id also succeeds.
    if (!read(call, args::read_string(call.args, "event", op), event) ||
        !read(call, args::read_u64(call.args, "eventId", op), id))
      return;
    {
      std::lock_guard lock(listen_mu_);
      auto it = listeners_.find(event);
      if (it != listeners_.end()) {
        it->second.erase(id);
        if (it->second.empty()) listeners_.erase(it);
      }
    }
    return call.responder.resolve(nullptr);
  }
  if (op == "emit" || op == "emit_to") {
    std::string label = "*";
    if (op == "emit_to") {
      auto t = call.args.find("target");
      if (t == call.args.end()) return call.responder.reject(args::missing_key("target", op).text);
      // A target that is present but unusable yields an empty label, which matches no window with
      // a non-empty label, so the emit resolves without delivery.
      label = target_label(*t);
    }
    if (!read(call, args::read_string(call.args, "event", op), event)) return;
    if (!valid_event_name(event)) return call.responder.reject("invalid event name: " + event);
    auto p = call.args.find("payload");
    Json payload = p == call.args.end() ? Json(nullptr) : *p;
    bool to_page = false;
    // One configured window matching the target is enough; delivery is one script in the page, not
    // one per window.
    for (const WindowConfig& w : config_.windows)
      if (label_matches(label, w.label)) to_page = true;
    // Delivered at once on this thread, unlike emit, which posts.
    if (to_page) deliver(event, payload);
    return call.responder.resolve(nullptr);
  }
  call.responder.reject(not_found(call.name));
}

void AppCore::handle_app(const std::string& op, Invoke& call) {
  if (op == "name") return call.responder.resolve(config_.product_name);
  if (op == "version") return call.responder.resolve(config_.version);
  if (op == "identifier") return call.responder.resolve(config_.identifier);
  if (op == "framework_version") return call.responder.resolve(kFrameworkVersion);
  call.responder.reject(not_found(call.name));
}

void AppCore::handle_resources(const std::string& op, Invoke& call) {
  if (op != "close") return call.responder.reject(not_found(call.name));
  uint64_t rid = 0;
  if (!read(call, args::read_u64(call.args, "rid", op), rid)) return;
  // The first plugin that claims the id closes it; if none claims it, the call is rejected.
  for (auto& p : plugins_)
    if (p->close_resource(rid)) return call.responder.resolve(nullptr);
  call.responder.reject("resource id " + std::to_string(rid) + " is invalid");
}

bool AppCore::has_listener(const std::string& event) const {
  std::lock_guard lock(listen_mu_);
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void AppCore::forget_listeners() {
  std::lock_guard lock(listen_mu_);
  listeners_.clear();
}

void AppCore::deliver(const std::string& event, const Json& payload) {
  // Events with no listener, or arriving before a main thread is attached, are dropped, not
  // queued.
  if (!main_ || !has_listener(event)) return;
  main_->evaluate(ipc::dispatch_script(event, payload));
}

Status AppCore::emit(const std::string& event, const Json& payload) {
  if (!valid_event_name(event)) return Err{"invalid event name: " + event};
  if (!main_) return Err{"the application is not running"};
  // The payload is copied now: the caller's value may change after we return.
  std::weak_ptr<AppCore> self = weak_from_this();
  main_->post([self, event, payload] {
    if (auto core = self.lock()) core->deliver(event, payload);
  });
  return ok();
}

void AppCore::run_on_main(std::function<void()> fn) {
  // Before attach the function is dropped without running.
  if (main_) main_->post(std::move(fn));
}

// AppHandle: thin forwarding to the core; a default handle does nothing and finds nothing.

Status AppHandle::emit(const std::string& event, const Json& payload) const {
  if (!core_) return Err{"the application is not running"};
  return core_->emit(event, payload);
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  if (core_) core_->run_on_main(std::move(fn));
}

std::shared_ptr<void> AppHandle::find_state(std::type_index t) const {
  return core_ ? core_->find_state(t) : nullptr;
}

void AppHandle::add_state(std::type_index t, std::shared_ptr<void> v) const {
  if (core_) core_->add_state(t, std::move(v));
}

std::vector<Plugin*> AppHandle::plugins() const {
  return core_ ? core_->plugins() : std::vector<Plugin*>{};
}

}  // namespace brimtala::framework
