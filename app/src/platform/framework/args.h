// Readers of a page call's JSON arguments, for the commands, the framework's own calls and the
// plugins. Each reads one key of the call's argument object and fails with one text that names
// the key and the command:
//
//   invalid args `<key>` for command `<command>`: <reason>
//
// where <reason> is "command <command> missing required key <key>" for a missing key, or a
// description of the mismatch for a value of the wrong JSON type, for example
//   invalid type: string "1", expected f32
//   invalid type: integer 1, expected a boolean
//   invalid value: floating point 1e+300, expected f32 (out of its range)
// Keys that no reader asks for are ignored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brimtala::args {

using Json = nlohmann::json;

// A JSON string, unchanged.
Result<std::string> read_string(const Json& args, std::string_view key, std::string_view command);
// Any JSON number, converted to the nearest 32-bit float. A magnitude beyond the float range is
// refused rather than read as infinity.
Result<float> read_f32(const Json& args, std::string_view key, std::string_view command);
// A JSON string, or null / a missing key, which read as absent.
Result<std::optional<std::string>> read_optional_string(const Json& args, std::string_view key,
                                                        std::string_view command);
// true or false only.
Result<bool> read_bool(const Json& args, std::string_view key, std::string_view command);
// A non-negative JSON integer (a resource or listener id).
Result<uint64_t> read_u64(const Json& args, std::string_view key, std::string_view command);

// The plugins' short form of the same check: a JSON string, else
//   invalid args: '<key>' must be a text
Result<std::string> read_text(const Json& args, std::string_view key);

// The error for a required key that is absent, for a reader of its own.
Err missing_key(std::string_view key, std::string_view command);

// How a JSON value is named in a mismatch: `string "1"`, `integer 1`, `floating point 1.5`,
// `boolean true`, `null`, `sequence`, `map`.
std::string describe_value(const Json& value);

}  // namespace brimtala::args
