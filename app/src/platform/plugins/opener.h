// Opening an address in the user's default handler (browser, mail or phone program), only when the
// address passes the opener's rule. The rule and the page's operation are the same everywhere
// (opener_plugin.cpp); the launch is GIO's (opener.cpp) or ShellExecuteW's (opener_win32.cpp).
// Event-loop thread.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace brimtala::plugins {

// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" (\w is a letter, digit or underscore of any
// script; the address is UTF-8), and
// no control character anywhere: no real address holds one, and a handler's command line must
// not receive one.
bool opener_allows(std::string_view url);

// The rule's answer as the page reads it: ok, or the refusal's text.
Status opener_check(std::string_view url);

// Refuses what the rule refuses, launching nothing; else the system's default handler for the
// scheme.
Status open_url(std::string_view url);

// The system's Unicode letter-or-digit class, which the rule's \w builds on: GLib's on Linux,
// GetStringTypeW's on Windows (which knows the Basic Multilingual Plane only).
bool is_letter_or_digit(char32_t c);

}  // namespace brimtala::plugins
