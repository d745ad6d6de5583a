/*
 * Reads typed values from a page call's JSON argument object. Each reader finds the key through
 * lookup, answers missing_key when it is absent and type_error when the JSON kind differs, and
 * both are formatted by key_error with the value named by describe_value. read_optional_string
 * treats a missing key like null, and read_text folds both failures into one short message without
 * the command.
 */
#include "platform/framework/args.h"

#include <cmath>
#include <limits>

namespace brimtala::args {
namespace {

std::string key_error(std::string_view key, std::string_view command, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + reason;
}

Err type_error(std::string_view key, std::string_view command, const Json& found,
               std::string_view expected) {
  return Err{
      key_error(key, command,
                "invalid type: " + describe_value(found) + ", expected " + std::string(expected))};
}

// nullptr when the key is absent (or the arguments are not an object at all).
const Json* lookup(const Json& args, std::string_view key) {
  // Arguments that are not an object read as having no keys, so an array gives the missing-key
  // error, not a type error.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

Err missing_key(std::string_view key, std::string_view command) {
  return Err{
      key_error(key, command,
                "command " + std::string(command) + " missing required key " + std::string(key))};
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // dump keeps the JSON quoting, so the string 1 shows as string "1".
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer " + value.dump();
    case Json::value_t::number_float:
      return "floating point " + value.dump();
    case Json::value_t::boolean:
      return std::string("boolean ") + (value.get<bool>() ? "true" : "false");
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      // Reached only for kinds outside the cases above, such as binary or discarded values.
      return "a value of no JSON type";
  }
}

Result<std::string> read_string(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = lookup(args, key);
  if (!v) return missing_key(key, command);
  if (!v->is_string()) return type_error(key, command, *v, "a string");
  return v->get<std::string>();
}

Result<float> read_f32(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = lookup(args, key);
  if (!v) return missing_key(key, command);
  // is_number also takes integers, so 3 reads as 3.0f.
  if (!v->is_number()) return type_error(key, command, *v, "f32");
  double d = v->get<double>();
  // Beyond the float range a volume or gain would silently become infinite.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return Err{
        key_error(key, command,
                  "invalid value: " + describe_value(*v) + ", expected f32 (out of its range)")};
  return static_cast<float>(d);
}

Result<std::optional<std::string>> read_optional_string(const Json& args, std::string_view key,
                                                        std::string_view command) {
  const Json* v = lookup(args, key);
  // Absence is not an error here: a missing key and null both give an empty optional.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return type_error(key, command, *v, "a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> read_bool(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = lookup(args, key);
  if (!v) return missing_key(key, command);
  if (!v->is_boolean()) return type_error(key, command, *v, "a boolean");
  return v->get<bool>();
}

Result<uint64_t> read_u64(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = lookup(args, key);
  if (!v) return missing_key(key, command);
  // Negative integers and any floating value, even 2.0, are refused; the signed branch admits
  // integers stored as signed but not negative.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    return type_error(key, command, *v, "a non-negative integer");
  return v->get<uint64_t>();
}

Result<std::string> read_text(const Json& args, std::string_view key) {
  const Json* v = lookup(args, key);
  // A missing key and a non-string value give the same message.
  if (!v || !v->is_string()) return Err{"invalid args: '" + std::string(key) + "' must be a text"};
  return v->get<std::string>();
}

}  // namespace brimtala::args
