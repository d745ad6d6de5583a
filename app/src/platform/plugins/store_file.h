// The key-value store's file: where it lives, its exact text form, and how it is read and
// written so that nothing is lost (a save replaces the file whole or not at all; a damaged file
// is kept aside before anything can overwrite it). Portable; the file-system calls are
// platform/os/durable.h's. Callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/durable.h"
#include "platform/result.h"

namespace brimtala::plugins::store {

using Json = nlohmann::json;
// The top level keeps the order in which keys were first set (or read); nested objects are
// std::map-ordered, which is byte order of the keys.
using Entries = std::vector<std::pair<std::string, Json>>;

// The user's data folder (os::user_data_dir: $XDG_DATA_HOME, else ~/.local/share; on Windows the
// roaming application data folder) / <identifier>.
Result<std::filesystem::path> data_dir(std::string_view identifier);

// The file a page-given name stands for inside `base` (the name is UTF-8, '/' between folders).
// Refuses an empty name, an absolute one (on Windows also one with a drive or a leading '\'),
// one with ".." among its components, one the system cannot hold as a file name (os::name_problem)
// or one that names a folder, so a page reaches only files inside its own folder. Gives the
// lexically normal form, so "./a.json" and "a.json" are one.
Result<std::filesystem::path> resolve(const std::filesystem::path& base, std::string_view name);

// The file's text: two-space pretty print, "key": value, [] and {} for empty containers, whole
// numbers without a fraction, other numbers in the shortest form that reads back the same,
// UTF-8 as is with only quote, backslash and control characters escaped (ill-formed UTF-8
// becomes U+FFFD, so the file always reads back), no final newline.
std::string to_text(const Entries& entries);

// A save replaces the file whole or not at all (os::write_whole).
using os::write_whole;

struct ReadOutcome {
  Entries entries;
  // Set when a file was there but could not be used and has been moved to this name.
  std::filesystem::path kept_aside;
  // Set when such a file could not be moved aside either: saving must not overwrite it.
  std::string blocked;
};

// Missing file: empty entries. A file that is not a readable JSON object is renamed to
// "<name>.damaged-<UTC time>" (with "-2", "-3"... when that exists), one line on standard error
// names it, and the entries are empty. A folder in the file's place reads as empty too (saves
// will then fail, so nothing in it is touched).
ReadOutcome read_file(const std::filesystem::path& path);

}  // namespace brimtala::plugins::store
