#include "platform/plugins/opener.h"

#include <gio/gio.h>

#include <string>

#include "platform/framework/args.h"
#include "platform/plugins/plugins.h"

namespace brimtala::plugins {

bool opener_allows(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // Checked by hand: a regex engine that recurses once per character lets a long address end
  // the process on the event loop's stack.
  static constexpr std::string_view kSchemes[] = {"mailto:", "tel:", "http://", "https://"};
  for (std::string_view scheme : kSchemes) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    if (rest.empty()) return false;
    // One letter, digit or underscore, of any script, then at least one more character.
    if (!g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr)) return false;
    gunichar first = g_utf8_get_char(rest.data());
    if (first != '_' && !g_unichar_isalnum(first)) return false;
    return g_utf8_next_char(rest.data()) < rest.data() + rest.size();
  }
  return false;
}

Status open_url(std::string_view url) {
  if (!opener_allows(url))
    return Err{"the address '" + std::string(url) +
               "' is not allowed to be opened: only mailto:, tel:, http:// and https:// "
               "addresses are"};
  GError* error = nullptr;
  const std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no program opens such addresses";
    g_clear_error(&error);
    return Err{"failed to open " + u + ": " + text};
  }
  return ok();
}

namespace {

class OpenerPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle&) override {
    if (op != "open_url") return call.responder.reject("Command plugin:opener|" + op + " not found");
    auto url = args::read_text(call.args, "url");
    if (!url) return call.responder.reject(url.error());
    auto r = open_url(url.value());
    if (!r) return call.responder.reject(r.error());
    call.responder.resolve(nullptr);
  }
};

}  // namespace

std::unique_ptr<framework::Plugin> make_opener_plugin() {
  return std::make_unique<OpenerPlugin>();
}

}  // namespace brimtala::plugins
