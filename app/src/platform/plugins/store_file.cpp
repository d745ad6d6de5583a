/*
 * Turns a store's entries into its fixed pretty-printed text, resolves page-given names inside the
 * data folder, and reads a store file defensively. read_file parses with nlohmann::ordered_json to
 * keep the top-level key order, then converts each value into Json with a depth cap. When the text
 * cannot be parsed or is too deep, it renames the file aside and returns empty entries; when the
 * file cannot be read or moved, it returns a `blocked` reason that makes the store refuse saves.
 * On the writing side, to_text and the put_* helpers escape strings, replace ill-formed UTF-8 and
 * write non-finite numbers as null, so every file written parses back.
 */
#include "platform/plugins/store_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/os/error.h"
#include "platform/os/file.h"

namespace brimtala::plugins::store {
namespace fs = std::filesystem;

namespace {

// Deeper values are refused when read, so that writing them back cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// ---- text form

void put_utf8_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed sequence (no overlong form, no surrogate, at most U+10FFFF) goes out as is.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool ok = len != 0 && c >= 0xC2 && c <= 0xF4 && i + len <= s.size();
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for 2, 0x0F for 3 and 0x07 for 4.
    // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = ok ? c & (0x7F >> len) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Two-byte overlongs are already excluded by lead ≥ 0xC2; this catches three-byte forms
      // below 0x800 (E0 80 80) and surrogates (ED A0 80).
      ok = !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is consumed, so the bytes after it are examined again: E2 82 61 becomes
      // U+FFFD, U+FFFD, "a".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void put_number(std::string& out, const Json& v) {
  // The unsigned check comes first because nlohmann's is_number_integer is also true for unsigned
  // values.
  if (v.is_number_unsigned()) {
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      out += "null";  // JSON has no such number
      return;
    }
    char buf[64];
    // Shortest text that reads back as the same double; 1.0 gives "1".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
  }
}

void indent(std::string& out, int level) { out.append(size_t(level) * 2, ' '); }

void put_value(std::string& out, const Json& v, int level);

// The value is printed at the member's level, so a nested container's closing bracket lines up
// with its key.
void put_member(std::string& out, const std::string& key, const Json& v, int level) {
  indent(out, level);
  put_utf8_string(out, key);
  out += ": ";
  put_value(out, v, level);
}

// Callers write the indent before a value; put_value indents only the lines inside a container and
// its closing bracket.
void put_value(std::string& out, const Json& v, int level) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        put_member(out, it.key(), it.value(), level + 1);
      }
      out += '\n';
      indent(out, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        put_value(out, e, level + 1);
      }
      out += '\n';
      indent(out, level);
      out += ']';
      return;
    }
    case Json::value_t::string:
      put_utf8_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      put_number(out, v);
      return;
    default:  // null, and the parser's internal kinds, which never reach a store
      out += "null";
      return;
  }
}

// ---- reading

// From the order-keeping parse to the store's value type; false when nested too deeply.
bool convert(const nlohmann::ordered_json& in, Json& out, int depth) {
  // Top-level values start at depth 1, so a value nested more than 512 levels below a top-level
  // key is refused.
  if (depth > kMaxDepth) return false;
  switch (in.type()) {
    case nlohmann::ordered_json::value_t::object:
      // Nested objects become Json objects, so their keys come out in byte order, not in file
      // order.
      out = Json::object();
      for (auto it = in.begin(); it != in.end(); ++it)
        if (!convert(it.value(), out[it.key()], depth + 1)) return false;
      return true;
    case nlohmann::ordered_json::value_t::array:
      out = Json::array();
      for (const auto& e : in) {
        // A null is appended first and converted in place, so the finished subtree is never
        // copied.
        out.push_back(nullptr);
        if (!convert(e, out.back(), depth + 1)) return false;
      }
      return true;
    case nlohmann::ordered_json::value_t::string:
      out = in.get<std::string>();
      return true;
    case nlohmann::ordered_json::value_t::boolean:
      out = in.get<bool>();
      return true;
    case nlohmann::ordered_json::value_t::number_integer:
      out = in.get<int64_t>();
      return true;
    case nlohmann::ordered_json::value_t::number_unsigned:
      out = in.get<uint64_t>();
      return true;
    case nlohmann::ordered_json::value_t::number_float:
      out = in.get<double>();
      return true;
    default:
      out = nullptr;
      return true;
  }
}

// Moves `path` to a name that does not exist yet; never replaces anything.
Result<fs::path> move_aside(const fs::path& path) {
  // Candidate names are base, base-2, … base-999. rename_no_replace reports false when the name is
  // taken, and any error ends the search at once.
  const std::string base = os::path_text(path) + ".damaged-" + os::utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    fs::path to = os::path_of_text(n == 1 ? base : base + "-" + std::to_string(n));
    auto moved = os::rename_no_replace(path, to);
    if (!moved) return Err{moved.error()};
    if (moved.value()) return to;
  }
  return Err{"every name for the damaged copy is taken"};
}

Result<std::string> read_all(const fs::path& path) {
  auto f = os::File::open_read(os::path_text(path));
  if (!f) return Err{f.error()};
  std::string text;
  uint8_t buf[65536];
  for (;;) {
    // Reads 64 KiB at a time until a read returns 0 bytes.
    auto n = f.value().read(buf);
    if (!n) return Err{n.error()};
    if (n.value() == 0) return text;
    text.append(reinterpret_cast<char*>(buf), n.value());
  }
}

}  // namespace

Result<fs::path> resolve(const fs::path& base, std::string_view name) {
  const std::string quoted = "invalid store path '" + std::string(name) + "': ";
  if (name.empty()) return Err{quoted + "it is empty"};
  // The nul check runs before the text becomes a path.
  if (name.find('\0') != std::string_view::npos) return Err{quoted + "it holds a nul byte"};
  fs::path p = os::path_of_text(name);
  // On Windows "C:x" and "/x" are not absolute, yet either leaves the folder.
  if (p.has_root_path())
    return Err{quoted + "it must name a file inside the application's data folder"};
  for (const auto& part : p)
    if (part == "..")
      return Err{quoted + "it must name a file inside the application's data folder"};
  for (const auto& part : p)
    if (std::string why = os::name_problem(os::path_text(part)); !why.empty())
      return Err{quoted + why};
  // Normalizing folds "a/./b.json" into "a/b.json"; "a/" keeps an empty filename and "." stays
  // ".", so both are refused as folders.
  fs::path normal = p.lexically_normal();
  if (!normal.has_filename() || normal.filename() == ".")
    return Err{quoted + "it names a folder, not a file"};
  return base / normal;
}

std::string to_text(const Entries& entries) {
  // Same layout as a nested object at level 0, but keys follow Entries order instead of byte
  // order.
  if (entries.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ",\n";
    first = false;
    put_member(out, key, value, 1);
  }
  out += "\n}";
  return out;
}

Result<fs::path> data_dir(std::string_view identifier) {
  auto base = os::user_data_dir();
  if (!base) return Err{base.error()};
  return base.value() / os::path_of_text(identifier);
}

ReadOutcome read_file(const fs::path& path) {
  ReadOutcome out;
  os::remove_stale_temps(path);
  const os::FileKind kind = os::file_kind(path);
  if (kind == os::FileKind::missing) return out;  // no file yet
  // A folder reads as empty without setting blocked, so later saves are attempted and fail at the
  // write.
  if (kind == os::FileKind::folder) return out;
  auto text = read_all(path);
  if (!text) {
    // The content is unknown, not damaged: it stays where it is for a later start to read, and
    // nothing is saved over it meanwhile.
    out.blocked = "the store file " + os::path_text(path) + " cannot be read (" + text.error() +
                  "); it is not overwritten";
    os::write_error_line("brimtala: " + out.blocked);
    return out;
  }
  std::string problem;
  // With exceptions off, a parse error gives a discarded value instead of throwing.
  auto parsed = nlohmann::ordered_json::parse(text.value(), nullptr, false);
  if (parsed.is_discarded()) {
    problem = "it is not JSON";
  } else if (!parsed.is_object()) {
    problem = "it is not a JSON object";
  } else {
    bool deep_ok = true;
    // Keys are taken in file order; a too-deep value stops the loop, and everything read so far is
    // dropped so the file is treated like unparsable text.
    for (auto it = parsed.begin(); deep_ok && it != parsed.end(); ++it) {
      out.entries.emplace_back(it.key(), nullptr);
      deep_ok = convert(it.value(), out.entries.back().second, 1);
    }
    if (deep_ok) return out;
    out.entries.clear();
    problem = "it is nested too deeply";
  }
  // If the move succeeds, the store starts empty with kept_aside set; if it fails, blocked is set
  // and the damaged file stays in place.
  auto aside = move_aside(path);
  if (aside) {
    out.kept_aside = aside.value();
    os::write_error_line("brimtala: the store file " + os::path_text(path) +
                         " could not be used (" + problem + "); it is kept as " +
                         os::path_text(out.kept_aside) + " and the store starts empty");
  } else {
    out.blocked = "the store file " + os::path_text(path) + " could not be used (" + problem +
                  ") nor kept aside (" + aside.error() + "); it is not overwritten";
    os::write_error_line("brimtala: " + out.blocked);
  }
  return out;
}

}  // namespace brimtala::plugins::store
