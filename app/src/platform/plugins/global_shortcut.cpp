/*
 * Connects the page's register, unregister and is_registered operations, and the program's own
 * calls, to a HotkeyGrabber that holds the system grabs. Presses come back through Impl::report to
 * the handler given at construction, together with the AppHandle that initialize stores. On
 * Windows the grabber is also handed app.run_on_main to carry presses onto the main thread.
 */
#include "platform/plugins/global_shortcut.h"

#include <vector>

#include "platform/framework/args.h"
#include "platform/plugins/hotkey_grabber.h"

namespace brimtala::plugins {

struct GlobalShortcutPlugin::Impl {
  ShortcutHandler handler;
  framework::AppHandle app;
  // With no handler, presses are dropped.
  void report(const ParsedShortcut& s, ShortcutState st) {
    if (handler) handler(app, s, st);
  }
#ifdef _WIN32
  // The lambdas capture `this`. The grabber is declared after handler and app, so it is destroyed
  // first and its callbacks never reach members already gone.
  HotkeyGrabber grabber{[this](const ParsedShortcut& s, ShortcutState st) { report(s, st); },
                        [this](std::function<void()> fn) { app.run_on_main(std::move(fn)); }};
#else
  HotkeyGrabber grabber{[this](const ParsedShortcut& s, ShortcutState st) { report(s, st); }};
#endif
};

GlobalShortcutPlugin::GlobalShortcutPlugin(ShortcutHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}
GlobalShortcutPlugin::~GlobalShortcutPlugin() = default;

Status GlobalShortcutPlugin::initialize(const framework::AppHandle& app) {
  impl_->app = app;
  return ok();
}

Status GlobalShortcutPlugin::register_shortcut(const ParsedShortcut& s) {
  return impl_->grabber.grab(s);
}
Status GlobalShortcutPlugin::unregister_shortcut(const ParsedShortcut& s) {
  return impl_->grabber.ungrab(s);
}
bool GlobalShortcutPlugin::is_registered(const ParsedShortcut& s) const {
  return impl_->grabber.holds(s);
}

namespace {

// "'<text>': <reason>", built in place: GCC 12 at -O3 misreads the chained operator+ on a
// temporary as an overlapping copy (-Wrestrict) for the Windows target.
std::string refusal(const std::string& text, const std::string& reason) {
  std::string out = "'";
  out += text;
  out += "': ";
  out += reason;
  return out;
}

// Every entry must be a string that parses. The first bad one fails the whole list, quoted as
// "'Ctrl+Foo': <reason>", so nothing is registered or released.
Result<std::vector<ParsedShortcut>> parse_list(const framework::Json& args) {
  auto it = args.find("shortcuts");
  if (it == args.end() || !it->is_array())
    return Err{"invalid args: 'shortcuts' must be an array of texts"};
  std::vector<ParsedShortcut> out;
  for (const auto& t : *it) {
    if (!t.is_string()) return Err{"invalid args: 'shortcuts' must be an array of texts"};
    auto p = parse_shortcut(t.get<std::string>());
    if (!p) return Err{refusal(t.get<std::string>(), p.error())};
    out.push_back(p.value());
  }
  return out;
}

}  // namespace

// The page's own operations; presses of what the page registers reach the same handler.
void GlobalShortcutPlugin::handle(const std::string& op, framework::Invoke& call,
                                  const framework::AppHandle&) {
  auto& r = call.responder;
  if (op == "register" || op == "unregister") {
    auto list = parse_list(call.args);
    if (!list) return r.reject(list.error());
    if (op == "register") {
      // All or none, so a refused one leaves nothing half-registered.
      std::vector<ParsedShortcut> done;
      for (const auto& s : list.value()) {
        if (auto st = register_shortcut(s); !st) {
          // Failures while undoing are ignored and the page gets the original error. A duplicate
          // such as ["Ctrl+KeyA", "Ctrl+KeyA"] is refused at its second copy, so the first is
          // released again.
          for (const auto& d : done) (void)unregister_shortcut(d);
          return r.reject(st.error());
        }
        done.push_back(s);
      }
      return r.resolve(nullptr);
    }
    // Releasing goes on past failures so every held one in the list is let go, and only the first
    // error is reported.
    std::string first_error;
    for (const auto& s : list.value())
      if (auto st = unregister_shortcut(s); !st && first_error.empty()) first_error = st.error();
    if (!first_error.empty()) return r.reject(first_error);
    return r.resolve(nullptr);
  }
  if (op == "is_registered") {
    auto text = args::read_text(call.args, "shortcut");
    if (!text) return r.reject(text.error());
    auto p = parse_shortcut(text.value());
    if (!p) return r.reject(refusal(text.value(), p.error()));
    return r.resolve(is_registered(p.value()));
  }
  // An unknown op is rejected in the same form the dialog plugin uses.
  r.reject("Command plugin:global-shortcut|" + op + " not found");
}

}  // namespace brimtala::plugins
