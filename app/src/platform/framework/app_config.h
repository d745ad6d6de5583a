// The compiled-in application configuration that the framework is built from: identity, the one
// window, build inputs, security, the capability, the default window icon and the embedded assets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimtala::framework {

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded assets
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, focusable = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true, use_https_scheme = false, incognito = false;
};

struct Asset {
  std::string key;                  // request path, beginning with "/"
  std::span<const uint8_t> brotli;  // one Brotli stream
};

struct EmbeddedAssets {
  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;  // "'sha256-…'"
  std::vector<std::string> inline_hashes;  // per page; empty
};

// One capability: which windows, from which origin, may call which plugin operations.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label patterns ("*" wildcard)
  bool local = true;                     // local origin only
  std::vector<std::string> permissions;  // operation names: "plugin:<plugin>|<op>"
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  uint64_t major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct BuildConfig {
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> icons;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none
  bool use_https_scheme = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  BuildConfig build;
  SecurityConfig security;
  std::vector<Capability> capabilities;
  Icon default_window_icon;
  EmbeddedAssets assets;
  // Test builds only: lets WebKitWebDriver drive the window.
  bool allow_automation = false;
  // One running copy per desktop session under `identifier`: a second start brings the first
  // copy's window to the front and ends. Off where tests start several copies side by side.
  bool single_instance = false;
};

}  // namespace brimtala::framework
