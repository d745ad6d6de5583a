#include "main/workers.h"

#include <string>
#include <utility>

#include "platform/fatal.h"
#include "platform/os/thread.h"

namespace brimtala {
namespace {

void spawn_detached(std::function<void()> body) {
  auto started = os::start_thread(os::ThreadOptions{}, std::move(body));
  if (!started) fatal("failed to spawn thread: " + started.error());
}

}  // namespace

Status setup_app(const framework::AppHandle& app) {
  std::shared_ptr<const framework::EventEmitter> emitter =
      std::make_shared<framework::AppHandle>(app);

  auto [engine_tx, engine_rx] = sync::channel<EngineCommand>();
  // std::function needs a copyable callable, so the receiver travels behind a shared_ptr.
  auto engine_requests = std::make_shared<sync::Receiver<EngineCommand>>(std::move(engine_rx));
  spawn_detached(
      [emitter, engine_requests] { engine_thread(emitter, std::move(*engine_requests)); });
  app.manage(std::make_shared<EngineSender>(EngineSender{std::move(engine_tx)}));

  auto [mixer_tx, mixer_rx] = sync::channel<MixerCommand>();
  auto mixer_requests = std::make_shared<sync::Receiver<MixerCommand>>(std::move(mixer_rx));
  spawn_detached([mixer_requests] { mixer_thread(std::move(*mixer_requests)); });
  app.manage(std::make_shared<MixerSender>(MixerSender{std::move(mixer_tx)}));

  return ok();
}

}  // namespace brimtala
