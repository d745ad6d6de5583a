// The capability check for plugin operations ("plugin:<module>|<op>"): a call runs only when one
// capability names the calling window, allows its origin and grants the operation. Plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app_config.h"

namespace brimtala::framework {

// A window label pattern: "*" matches any run of characters, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

// nullopt when granted, else the refusal text "Command <name> not allowed by ACL".
std::optional<std::string> check_permission(const std::vector<Capability>& capabilities,
                                            std::string_view name, std::string_view window_label,
                                            bool local_origin);

}  // namespace brimtala::framework
