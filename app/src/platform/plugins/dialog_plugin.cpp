// The page's dialog operations, the same on every system; the dialogs are the system's (dialog.h).
#include <memory>

#include "platform/plugins/dialog.h"
#include "platform/plugins/plugins.h"

namespace brimtala::plugins {
namespace {

using Json = nlohmann::json;

class DialogPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle&) override {
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    DialogDone done = [responder](Result<Json> r) { responder->answer(std::move(r)); };
    const Json& args = call.args;
    auto options = [&] {
      auto it = args.find("options");
      return it == args.end() ? Json(nullptr) : *it;
    };
    if (op == "open") return show_open_dialog(options(), std::move(done));
    if (op == "save") return show_save_dialog(options(), std::move(done));
    if (op == "message") return show_message(args, std::move(done));
    responder->reject("Command plugin:dialog|" + op + " not found");
  }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace brimtala::plugins
