// The key-value store as a framework plugin: page calls "plugin:store|<op>" go to the StoreSet,
// resource ids are closed through "plugin:resources|close", and each open store gets its exit save.
#include <iostream>
#include <optional>

#include "platform/framework/core.h"
#include "platform/identity.h"
#include "platform/plugins/plugins.h"
#include "platform/plugins/store.h"

namespace brimtala::plugins {
namespace {

class StorePlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "store"; }

  Status initialize(const framework::AppHandle& app) override {
    // The delayed saves are timed on the main thread.
    if (!app.core() || !app.core()->main_thread())
      return Err{"the store needs the application's main thread"};
    // The build's own identifier when the configuration names none.
    std::string id = identity::kIdentifier;
    if (!app.core()->config().identifier.empty())
      id = app.core()->config().identifier;
    auto folder = store::data_dir(id);
    // Without a home folder the program still runs; each load answers why it cannot open.
    if (folder)
      set_.emplace(folder.value(), store::main_thread_timers(*app.core()->main_thread()));
    else
      no_folder_ = folder.error();
    return ok();
  }

  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle&) override {
    if (!set_) return call.responder.reject(no_folder_);
    // A save is answered from the writer thread; the responder takes it back to the page.
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    set_->call(op, call.args, [responder](Result<framework::Json> r) {
      responder->answer(std::move(r));
    });
  }

  bool close_resource(uint64_t rid) override { return set_ && set_->close(rid); }

  void on_exit(const framework::AppHandle&) override {
    if (set_) set_->save_all();
  }

 private:
  std::optional<store::StoreSet> set_;
  std::string no_folder_ = "the store is not initialized";
};

}  // namespace

std::unique_ptr<framework::Plugin> make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace brimtala::plugins
