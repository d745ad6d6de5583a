/*
 * Decides whether a plugin operation call is allowed. check_permission tries the capabilities in
 * order and grants on the first one that admits the call's origin, has a window pattern that
 * matches the calling label through label_matches, and lists the operation name exactly.
 */
#include "platform/framework/acl.h"

#include <algorithm>

namespace brimtala::framework {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last star: linear enough for window labels.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> check_permission(const std::vector<Capability>& capabilities,
                                            std::string_view name, std::string_view window_label,
                                            bool local_origin) {
  for (const Capability& c : capabilities) {
    if (c.local && !local_origin) continue;
    bool window_ok = std::any_of(c.windows.begin(), c.windows.end(), [&](const std::string& w) {
      return label_matches(w, window_label);
    });
    if (!window_ok) continue;
    if (std::find(c.permissions.begin(), c.permissions.end(), name) != c.permissions.end())
      return std::nullopt;
  }
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace brimtala::framework
