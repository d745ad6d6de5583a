// The process entry: assembles the application, builds its configuration on a thread with a large
// stack, and hands the main thread to the event loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "main/dispatcher.h"
#include "main/hotkeys.h"
#include "main/workers.h"
#include "platform/fatal.h"
#include "platform/framework/framework.h"
#include "platform/os/thread.h"
#include "platform/plugins/plugins.h"

#ifndef BRIMTALA_ALLOW_AUTOMATION
#define BRIMTALA_ALLOW_AUTOMATION 0
#endif

int main() {
  using namespace brimtala;

  framework::Builder builder;
  builder.plugin(plugins::make_dialog_plugin())
      .plugin(plugins::make_opener_plugin())
      .plugin(plugins::make_store_plugin())
      .plugin(std::make_unique<plugins::GlobalShortcutPlugin>(
          [](const framework::AppHandle& app, const plugins::ParsedShortcut& shortcut,
             plugins::ShortcutState state) { on_global_shortcut(app, shortcut, state); }));
  builder.manage(std::make_shared<HotkeyMap>());
  builder.invoke_handler(invoke_handler).setup(setup_app);

  // Building the configuration (the asset table among it) needs more stack than the main thread
  // is sure to have.
  std::optional<framework::AppConfig> config;
  Status built = os::run_on_thread({os::kConfigThreadStack, "brimtala-config", false}, [&config] {
    config = config::generate_context(config::embedded_assets(), BRIMTALA_ALLOW_AUTOMATION != 0);
  });
  if (!built) fatal("unable to create thread with 8MiB stack: " + built.error());

  auto app = builder.build(std::move(*config));
  if (!app) fatal("error while running Brimtala: " + app.error());
  int code = std::move(app).value().run();

  // The worker threads are neither told nor waited for: leave at once, running no destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
