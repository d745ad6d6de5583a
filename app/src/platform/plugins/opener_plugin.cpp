#include <string>

#include "platform/framework/args.h"
#include "platform/plugins/opener.h"
#include "platform/plugins/plugins.h"

namespace brimtala::plugins {
namespace {

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF): the whole of `s`
// must be valid, and `first` is its first code point.
bool valid_utf8(std::string_view s, char32_t& first) {
  size_t i = 0;
  bool have_first = false;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t c, min;
    if (b < 0x80) {
      len = 1, c = b, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (!have_first) first = c, have_first = true;
    i += len;
  }
  return have_first;
}

size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
}

class OpenerPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void handle(const std::string& op, framework::Invoke& call,
              const framework::AppHandle&) override {
    if (op != "open_url")
      return call.responder.reject("Command plugin:opener|" + op + " not found");
    auto url = args::read_text(call.args, "url");
    if (!url) return call.responder.reject(url.error());
    auto r = open_url(url.value());
    if (!r) return call.responder.reject(r.error());
    call.responder.resolve(nullptr);
  }
};

}  // namespace

bool opener_allows(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // Checked by hand: a regex engine that recurses once per character lets a long address end
  // the process on the event loop's stack.
  static constexpr std::string_view kSchemes[] = {"mailto:", "tel:", "http://", "https://"};
  for (std::string_view scheme : kSchemes) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    // One letter, digit or underscore, of any script, then at least one more character.
    char32_t first = 0;
    if (!valid_utf8(rest, first)) return false;
    if (first != '_' && !is_letter_or_digit(first)) return false;
    return utf8_length(static_cast<unsigned char>(rest[0])) < rest.size();
  }
  return false;
}

Status opener_check(std::string_view url) {
  if (opener_allows(url)) return ok();
  return Err{"the address '" + std::string(url) +
             "' is not allowed to be opened: only mailto:, tel:, http:// and https:// addresses "
             "are"};
}

std::unique_ptr<framework::Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace brimtala::plugins
