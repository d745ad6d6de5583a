// Opening an address in the user's default handler (browser, mail or phone program) through GIO,
// only when the address passes the opener's rule. Event-loop thread.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace brimtala::plugins {

// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" (\w is a letter, digit or underscore of any
// script; the address is UTF-8), and
// no control character anywhere: no real address holds one, and a handler's command line must
// not receive one.
bool opener_allows(std::string_view url);

// Refuses what the rule refuses, launching nothing; else GIO's default handler for the scheme.
Status open_url(std::string_view url);

}  // namespace brimtala::plugins
