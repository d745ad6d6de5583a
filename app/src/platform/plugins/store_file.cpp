#include "platform/plugins/store_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "platform/os/file.h"

namespace brimtala::plugins::store {
namespace fs = std::filesystem;

namespace {

// Deeper values are refused when read, so that writing them back cannot exhaust the stack.
constexpr int kMaxDepth = 512;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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
    uint32_t cp = ok ? c & (0x7F >> len) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      ok = !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void put_number(std::string& out, const Json& v) {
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

void put_member(std::string& out, const std::string& key, const Json& v, int level) {
  indent(out, level);
  put_utf8_string(out, key);
  out += ": ";
  put_value(out, v, level);
}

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
  if (depth > kMaxDepth) return false;
  switch (in.type()) {
    case nlohmann::ordered_json::value_t::object:
      out = Json::object();
      for (auto it = in.begin(); it != in.end(); ++it)
        if (!convert(it.value(), out[it.key()], depth + 1)) return false;
      return true;
    case nlohmann::ordered_json::value_t::array:
      out = Json::array();
      for (const auto& e : in) {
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

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Moves `path` to a name that does not exist yet; never replaces anything.
Result<fs::path> move_aside(const fs::path& path) {
  const std::string base = path.string() + ".damaged-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    fs::path to = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return to;
    int e = errno;
    if (e == EEXIST) continue;
    if (e == EINVAL || e == ENOSYS) {
      // No RENAME_NOREPLACE on this file system: a hard link fails on an existing name too.
      if (::link(path.c_str(), to.c_str()) == 0) {
        if (::unlink(path.c_str()) == 0) return to;
        return Err{os::os_error_text(errno)};
      }
      if (errno == EEXIST) continue;
      return Err{os::os_error_text(errno)};
    }
    return Err{os::os_error_text(e)};
  }
  return Err{"every name for the damaged copy is taken"};
}

Result<std::string> read_all(const fs::path& path) {
  auto f = os::File::open_read(path.string());
  if (!f) return Err{f.error()};
  std::string text;
  uint8_t buf[65536];
  for (;;) {
    auto n = f.value().read(buf);
    if (!n) return Err{n.error()};
    if (n.value() == 0) return text;
    text.append(reinterpret_cast<char*>(buf), n.value());
  }
}

int sync_fd(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r;
}

// A save killed half-way leaves its temporary file; drop those of processes that are gone.
void remove_stale_temps(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(pid_t(pid), 0) < 0 && errno == ESRCH) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

Result<fs::path> data_dir(std::string_view identifier) {
  fs::path base;
  if (std::string x = env("XDG_DATA_HOME"); !x.empty() && fs::path(x).is_absolute()) {
    base = x;
  } else {
    std::string home = env("HOME");
    if (home.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty()) return Err{"no home folder to keep the application's data in"};
    base = fs::path(home) / ".local" / "share";
  }
  return base / fs::path(std::string(identifier));
}

Result<fs::path> resolve(const fs::path& base, std::string_view name) {
  const std::string quoted = "invalid store path '" + std::string(name) + "': ";
  if (name.empty()) return Err{quoted + "it is empty"};
  if (name.find('\0') != std::string_view::npos) return Err{quoted + "it holds a nul byte"};
  fs::path p{std::string(name)};
  if (p.is_absolute())
    return Err{quoted + "it must name a file inside the application's data folder"};
  for (const auto& part : p)
    if (part == "..")
      return Err{quoted + "it must name a file inside the application's data folder"};
  fs::path normal = p.lexically_normal();
  if (!normal.has_filename() || normal.filename() == ".")
    return Err{quoted + "it names a folder, not a file"};
  return base / normal;
}

std::string to_text(const Entries& entries) {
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

Status write_whole(const fs::path& path, std::string_view bytes) {
  const std::string what = "failed to save " + path.string() + ": ";
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{what + os::os_error_text(ec.value())};

  static std::atomic<unsigned> counter{0};
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" +
                              std::to_string(::getpid()) + "-" + std::to_string(++counter));
  int fd;
  do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{what + os::os_error_text(errno)};
  auto fail = [&](int e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err{what + os::os_error_text(e)};
  };
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += size_t(n);
  }
  if (sync_fd(fd) < 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed < 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) < 0) return fail(errno);
  // The rename itself must reach the disk before the save counts as done.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    sync_fd(dfd);
    ::close(dfd);
  }
  return ok();
}

ReadOutcome read_file(const fs::path& path) {
  ReadOutcome out;
  remove_stale_temps(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0 && errno == ENOENT) return out;  // no file yet
  if (S_ISDIR(st.st_mode)) return out;
  auto text = read_all(path);
  if (!text) {
    // The content is unknown, not damaged: it stays where it is for a later start to read, and
    // nothing is saved over it meanwhile.
    out.blocked = "the store file " + path.string() + " cannot be read (" + text.error() +
                  "); it is not overwritten";
    std::cerr << "brimtala: " << out.blocked << std::endl;
    return out;
  }
  std::string problem;
  auto parsed = nlohmann::ordered_json::parse(text.value(), nullptr, false);
  if (parsed.is_discarded()) {
    problem = "it is not JSON";
  } else if (!parsed.is_object()) {
    problem = "it is not a JSON object";
  } else {
    bool deep_ok = true;
    for (auto it = parsed.begin(); deep_ok && it != parsed.end(); ++it) {
      out.entries.emplace_back(it.key(), nullptr);
      deep_ok = convert(it.value(), out.entries.back().second, 1);
    }
    if (deep_ok) return out;
    out.entries.clear();
    problem = "it is nested too deeply";
  }
  auto aside = move_aside(path);
  if (aside) {
    out.kept_aside = aside.value();
    std::cerr << "brimtala: the store file " << path.string() << " could not be used (" << problem
              << "); it is kept as " << out.kept_aside.string() << " and the store starts empty"
              << std::endl;
  } else {
    out.blocked = "the store file " + path.string() + " could not be used (" + problem +
                  ") nor kept aside (" + aside.error() + "); it is not overwritten";
    std::cerr << "brimtala: " << out.blocked << std::endl;
  }
  return out;
}

}  // namespace brimtala::plugins::store
