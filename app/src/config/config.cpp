/*
 * Builds the one compiled-in application configuration from fixed identity, window, build,
 * security and icon values plus the caller's embedded assets. The identity version text is parsed
 * into numeric package fields, and a malformed one ends the program through fatal. One capability
 * grants the main window the whole operation list, which is built once on first use and then
 * shared by reference.
 */
#include "config/config.h"

#include <charconv>
#include <optional>

#include "platform/identity.h"
#include "platform/fatal.h"

namespace brimtala::config {

namespace {

struct Version {
  uint64_t major, minor, patch;
};

// "MAJOR.MINOR.PATCH" without pre-release or build parts, the only form this program uses.
std::optional<Version> parse_version(std::string_view text) {
  // Reads three decimal fields joined by single dots. For example, "1.2.3" gives {1,2,3}. Each of
  // "1.2", "1.2.3x", "01.2.3", a sign, or a field beyond uint64_t range gives nullopt.
  Version v{};
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    if (next - p > 1 && *p == '0') return std::nullopt;  // no leading zeros
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

// Turns each op into "plugin:<module>|<op>"; for example, module "store" with op "get" gives
// "plugin:store|get".
std::vector<std::string> with_prefix(const std::string& module,
                                     std::initializer_list<const char*> ops) {
  std::vector<std::string> out;
  for (const char* op : ops) out.push_back("plugin:" + module + "|" + op);
  return out;
}

}  // namespace

const std::vector<std::string>& granted_operations() {
  // A function-local static, so the list is built once, on the first call, and every caller gets
  // the same vector; the adds below give 30 entries in this order.
  static const std::vector<std::string> ops = [] {
    std::vector<std::string> all;
    auto add = [&](std::vector<std::string> v) { all.insert(all.end(), v.begin(), v.end()); };
    add(with_prefix("dialog", {"message", "open", "save"}));
    add(with_prefix("opener", {"open_url"}));
    add(with_prefix("store", {"load", "get_store", "get", "set", "has", "delete", "clear",
                              "reset", "keys", "values", "entries", "length", "reload", "save"}));
    add(with_prefix("global-shortcut", {"register", "unregister", "is_registered"}));
    add(with_prefix("event", {"emit", "emit_to", "listen", "unlisten"}));
    add(with_prefix("resources", {"close"}));
    add(with_prefix("app", {"name", "version", "framework_version", "identifier"}));
    return all;
  }();
  return ops;
}

framework::AppConfig generate_context(framework::EmbeddedAssets assets, bool allow_automation) {
  framework::AppConfig c;
  c.product_name = identity::kProductName;
  c.version = identity::kVersion;
  c.identifier = identity::kIdentifier;

  framework::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Brimtala — by Olvren Studio";
  w.width = 760;
  w.height = 560;
  w.min_width = 600;
  w.min_height = 440;
  w.center = true;
  c.windows.push_back(std::move(w));

  c.build.frontend_dist = "../dist";
  c.build.dev_url = "http://localhost:1420/";
  c.build.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.ico"};

  auto version = parse_version(c.version);
  if (!version) fatal("invalid version text " + c.version);
  c.package.name = c.product_name;
  c.package.major = version->major;
  c.package.minor = version->minor;
  c.package.patch = version->patch;
  c.package.authors = "";
  c.package.description = identity::kDescription;
  c.package.crate_name = identity::kPackageName;

  c.security.csp = std::nullopt;
  c.security.use_https_scheme = false;

  framework::Capability cap;
  cap.identifier = "default";
  // Names the window by the label given to it above, so changing one label means changing the
  // other.
  cap.windows = {"main"};
  cap.local = true;
  cap.permissions = granted_operations();
  c.capabilities.push_back(std::move(cap));

  auto icon = default_window_icon_rgba();
  // These hard-coded sizes must match the span: 16 x 16 pixels at 4 bytes each is 1,024 bytes.
  c.default_window_icon.width = 16;
  c.default_window_icon.height = 16;
  c.default_window_icon.rgba.assign(icon.begin(), icon.end());

  c.assets = std::move(assets);
  c.allow_automation = allow_automation;
  // A WebDriver session needs a window of its own process, and the tests run several at once.
  c.single_instance = !allow_automation;
  return c;
}

}  // namespace brimtala::config
