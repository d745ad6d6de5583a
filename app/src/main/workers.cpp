#include "main/workers.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fatal.h"
#include "platform/framework/core.h"
#include "platform/os/thread.h"

namespace brimtala {
namespace {

unsigned long spawn(std::function<void()> body) {
  os::ThreadOptions options;
  options.detached = false;
  auto started = os::start_thread(options, std::move(body));
  if (!started) fatal("failed to spawn thread: " + started.error());
  return started.value();
}

// The engine's way to the page. It must not own the application: the application's end is what
// ends the engine thread, so a handle held there would keep both alive until the process goes.
class CoreLink final : public framework::EventEmitter {
 public:
  explicit CoreLink(framework::AppCore* core) : core_(core) {}

  Status emit(const std::string& event, const nlohmann::json& payload) const override {
    std::lock_guard lock(mu_);
    if (!core_) return Err{"the application is not running"};
    return core_->emit(event, payload);
  }

  // No emit runs once this returns.
  void cut() {
    std::lock_guard lock(mu_);
    core_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  framework::AppCore* core_;
};

// Owns the worker threads and their channels' senders (the managed senders point into it). It
// goes with the application's states, on the thread that releases the application: each channel
// is closed and its thread waited for, the engine first, so that no stream and no thread of
// either outlives the application.
struct Workers {
  std::shared_ptr<CoreLink> link;
  std::optional<EngineSender> engine;
  std::optional<MixerSender> mixer;
  unsigned long engine_thread = 0, mixer_thread = 0;

  ~Workers() {
    link->cut();
    engine.reset();
    os::join_thread(engine_thread);
    mixer.reset();
    os::join_thread(mixer_thread);
  }
};

}  // namespace

Status setup_app(const framework::AppHandle& app) {
  auto workers = std::make_shared<Workers>();
  workers->link = std::make_shared<CoreLink>(app.core());
  std::shared_ptr<const framework::EventEmitter> emitter = workers->link;

  auto [mixer_tx, mixer_rx] = sync::channel<MixerCommand>();
  // std::function needs a copyable callable, so each receiver travels behind a shared_ptr.
  auto mixer_requests = std::make_shared<sync::Receiver<MixerCommand>>(std::move(mixer_rx));
  // A sound cut off by its device (headphones unplugged) ends in the chat too, as the page drops
  // it. The engine thread's copy of the sender goes with that thread, which ends first.
  auto end_clip = [tx = mixer_tx] { (void)tx.send(mixer::StopMixed{}); };
  workers->mixer.emplace(MixerSender{std::move(mixer_tx)});
  workers->mixer_thread = spawn([mixer_requests] { mixer_thread(std::move(*mixer_requests)); });

  auto [engine_tx, engine_rx] = sync::channel<EngineCommand>();
  auto engine_requests = std::make_shared<sync::Receiver<EngineCommand>>(std::move(engine_rx));
  workers->engine.emplace(EngineSender{std::move(engine_tx)});
  workers->engine_thread = spawn([emitter, engine_requests, end_clip] {
    engine_thread(emitter, std::move(*engine_requests), end_clip);
  });

  app.manage(std::shared_ptr<EngineSender>(workers, &*workers->engine));
  app.manage(std::shared_ptr<MixerSender>(workers, &*workers->mixer));
  return ok();
}

}  // namespace brimtala
