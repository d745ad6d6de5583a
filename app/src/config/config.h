// The compiled-in application configuration: identity, the one window, build inputs, security,
// the one capability, the default window icon and the embedded page of this build.
//
// Automation (WebDriver) is chosen by the caller, not by a second build of this library: the
// automation executable, compiled with BRIMTALA_ALLOW_AUTOMATION=1, passes
// `allow_automation = true`; the normal program takes the default, false. The normal program is
// single-instance; the automation one is not.
//
// Threads: generate_context is called once, on the configuration thread; the result is read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/framework/app_config.h"

namespace brimtala::config {

// The page built into this program (generated at build time from dist/, or the small built-in
// placeholder page when the back end is built without the page).
framework::EmbeddedAssets embedded_assets();

// The 16 x 16 RGBA default window icon, rows top to bottom (1,024 bytes).
std::span<const uint8_t> default_window_icon_rgba();

// Every plugin operation the page may call, "plugin:<module>|<op>"; exactly the operations the
// framework and the four plugins implement.
const std::vector<std::string>& granted_operations();

framework::AppConfig generate_context(framework::EmbeddedAssets assets,
                                      bool allow_automation = false);

}  // namespace brimtala::config
