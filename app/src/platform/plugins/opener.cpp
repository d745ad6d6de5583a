/*
 * GIO's half of the opener: open_url runs the shared rule first and launches nothing on a refusal,
 * then asks GIO for the scheme's default handler; is_letter_or_digit is GLib's class.
 */
#include "platform/plugins/opener.h"

#include <gio/gio.h>

#include <string>

namespace brimtala::plugins {

bool is_letter_or_digit(char32_t c) { return g_unichar_isalnum(gunichar(c)); }

Status open_url(std::string_view url) {
  if (auto allowed = opener_check(url); !allowed) return allowed;
  GError* error = nullptr;
  const std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no program opens such addresses";
    g_clear_error(&error);
    return Err{"failed to open " + u + ": " + text};
  }
  return ok();
}

}  // namespace brimtala::plugins
