// Serving the embedded page: request path → asset, Brotli decoding, content types. Plain C++ so
// the lookup rules are testable without a web view; the custom URI scheme handler calls this.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app_config.h"
#include "platform/result.h"

namespace brimtala::framework {

struct ServedAsset {
  std::string key;           // the table entry that answered, e.g. "/index.html"
  std::string content_type;  // "text/html", "text/css", "text/javascript", ...
  std::vector<uint8_t> body;
};

// Decodes one whole Brotli stream; a truncated or corrupt stream is an error.
Result<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream);

// "%41" → "A"; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);

// From the key's extension; unknown extensions are "application/octet-stream".
std::string content_type_for(std::string_view key);

// The answer for a request path (no scheme, host or query): the first entry found among the path
// itself, path + ".html", path + "/index.html" and the shell "/index.html", decoded anew on every
// call. An entry that does not decode counts as missing. nullopt only when no entry, the shell
// included, could be served.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

}  // namespace brimtala::framework
