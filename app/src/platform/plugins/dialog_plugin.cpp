// The page's dialog operations and the reading of their options, the same on every system; the
// dialogs are the system's (dialog_backend.h).
#include <memory>
#include <utility>

#include "platform/framework/args.h"
#include "platform/plugins/dialog.h"
#include "platform/plugins/dialog_backend.h"
#include "platform/plugins/plugins.h"

namespace brimtala::plugins {
namespace {

using Json = nlohmann::json;

// A missing key or a value that is not a string reads as an empty string, so a numeric "title"
// means no title; the backends take empty as not given.
std::string text_option(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: the string "true" or the number 1 reads as false.
bool bool_option(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Absent or null filters give an empty list. Any malformed entry fails the whole read, so no
// partial list reaches the chooser. A missing or non-text name is read as empty rather than
// refused.
Result<std::vector<FileFilter>> read_filters(const Json& options) {
  std::vector<FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_array()) return Err{"invalid args: 'filters' must be an array"};
  for (const auto& f : *it) {
    auto exts = f.find("extensions");
    if (!f.is_object() || exts == f.end() || !exts->is_array())
      return Err{"invalid args: a filter needs a 'name' and an array of 'extensions'"};
    FileFilter filter{text_option(f, "name"), {}};
    for (const auto& e : *exts) {
      if (!e.is_string()) return Err{"invalid args: filter extensions must be texts"};
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Null options mean none were given, so the chooser opens with its defaults. Any other non-object
// is refused before a dialog shows. Saving forces directory and multiple to false, keeping
// ChooserRequest's rules. Filters are not read for a directory, so bad filters are no error there.
void open_chooser(const Json& options_in, DialogDone done, bool saving) {
  if (!options_in.is_null() && !options_in.is_object())
    return done(Err{"invalid args: 'options' must be an object"});
  const Json options = options_in.is_object() ? options_in : Json::object();
  ChooserRequest request;
  request.saving = saving;
  request.directory = !saving && bool_option(options, "directory");
  request.multiple = !saving && bool_option(options, "multiple");
  request.title = text_option(options, "title");
  request.default_path = text_option(options, "defaultPath");
  if (!request.directory) {
    auto filters = read_filters(options);
    if (!filters) return done(Err{filters.error()});
    request.filters = std::move(filters).value();
  }
  show_chooser(request, std::move(done));
}

class DialogPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle&) override {
    // DialogDone is a std::function, which must be copyable, and it may run after `call` is gone.
    // Sharing the responder keeps it alive until the answer.
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    DialogDone done = [responder](Result<Json> r) { responder->answer(std::move(r)); };
    const Json& args = call.args;
    // A missing "options" gives null, which open_chooser reads as an empty object.
    auto options = [&] {
      auto it = args.find("options");
      return it == args.end() ? Json(nullptr) : *it;
    };
    if (op == "open") return show_open_dialog(options(), std::move(done));
    if (op == "save") return show_save_dialog(options(), std::move(done));
    // A message takes its fields from args itself, not from an "options" member.
    if (op == "message") return show_message(args, std::move(done));
    responder->reject("Command plugin:dialog|" + op + " not found");
  }
};

}  // namespace

void show_open_dialog(const Json& options, DialogDone done) {
  open_chooser(options, std::move(done), false);
}

void show_save_dialog(const Json& options, DialogDone done) {
  open_chooser(options, std::move(done), true);
}

// If "message" cannot be read, the call answers with that error and shows nothing. A kind other
// than "warning" or "error", absent included, stays Info.
void show_message(const Json& args, DialogDone done) {
  auto message = args::read_text(args, "message");
  if (!message) return done(Err{message.error()});
  MessageRequest request;
  request.message = std::move(message).value();
  request.title = text_option(args, "title");
  const std::string kind = text_option(args, "kind");
  if (kind == "warning") request.kind = MessageKind::Warning;
  if (kind == "error") request.kind = MessageKind::Error;
  show_message_box(request, std::move(done));
}

std::unique_ptr<framework::Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace brimtala::plugins
