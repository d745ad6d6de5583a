// The dispatcher and the hotkey handler over the running application.
#include <utility>

#include "main/dispatcher.h"
#include "platform/framework/tasks.h"

namespace brimtala {
namespace {

// Adapts the plugin to ShortcutLayer by forwarding each call; it holds only a reference, so the
// plugin must outlive the layer.
class PluginShortcutLayer final : public ShortcutLayer {
 public:
  explicit PluginShortcutLayer(plugins::GlobalShortcutPlugin& plugin) : plugin_(plugin) {}
  Result<plugins::ParsedShortcut> parse(std::string_view text) const override {
    return plugins::parse_shortcut(text);
  }
  Status register_shortcut(const plugins::ParsedShortcut& s) override {
    return plugin_.register_shortcut(s);
  }
  Status unregister_shortcut(const plugins::ParsedShortcut& s) override {
    return plugin_.unregister_shortcut(s);
  }

 private:
  plugins::GlobalShortcutPlugin& plugin_;
};

}  // namespace

// Ownership is shared over the adapter only; the plugin itself is not owned.
std::shared_ptr<ShortcutLayer> plugin_shortcut_layer(plugins::GlobalShortcutPlugin& plugin) {
  return std::make_shared<PluginShortcutLayer>(plugin);
}

// Each context member is a lambda over a copy of app, so state is looked up only when dispatch
// asks for it. shortcut_layer yields nullptr when app has no such plugin, and builds a new layer
// on each call.
bool invoke_handler(framework::Invoke& call, const framework::AppHandle& app) {
  CommandContext context{
      .engine = [app] { return app.state<EngineSender>(); },
      .mixer = [app] { return app.state<MixerSender>(); },
      .hotkeys = [app] { return app.state<HotkeyMap>(); },
      .shortcut_layer = [app]() -> std::shared_ptr<ShortcutLayer> {
        auto* plugin = app.plugin<plugins::GlobalShortcutPlugin>();
        return plugin ? plugin_shortcut_layer(*plugin) : nullptr;
      },
      .spawn = [](std::function<void()> task) { framework::spawn_task(std::move(task)); },
  };
  return dispatch(call, context);
}

void on_global_shortcut(const framework::AppHandle& app, const plugins::ParsedShortcut& shortcut,
                        plugins::ShortcutState state) {
  // A release may come from another thread; it must not reach the state lookup.
  if (state == plugins::ShortcutState::Released) return;
  // Only a state other than Released reaches the overload that takes the HotkeyMap.
  on_global_shortcut(app.state<HotkeyMap>(), app, shortcut, state);
}

}  // namespace brimtala
