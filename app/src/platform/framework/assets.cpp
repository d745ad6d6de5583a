/*
 * Serves the embedded, Brotli-compressed page assets. serve_asset percent-decodes the request
 * path, trims one slash at each end, tries candidate keys in a fixed order and answers with the
 * first entry that decodes through brotli_decompress, typed by content_type_for from its key.
 * Nothing is cached, so every request decodes again.
 */
#include "platform/framework/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace brimtala::framework {

Result<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return Err{"brotli: out of memory"};
  std::vector<uint8_t> out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  // Output is drained through a 16 KiB buffer; each round's bytes are appended before the result
  // is examined, so the last round's output is kept on success.
  uint8_t chunk[16384];
  for (;;) {
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A complete stream with input left over is refused rather than served.
        if (avail_in != 0) return Err{"brotli: trailing bytes after the stream"};
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All input was handed over at once, so a request for more means the stream ended early.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Err{"brotli: truncated stream"};
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Err{std::string("brotli: ") +
                   BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()))};
    }
  }
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const Asset* find(const EmbeddedAssets& assets, std::string_view key) {
  for (const Asset& a : assets.assets)
    if (a.key == key) return &a;
  return nullptr;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the percent sign: "%41" decodes, while "%4" at the end or "%zz"
    // is copied as is. A decoded "%2F" becomes a slash that takes part in the lookup.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html") || ends_with(key, ".htm")) return "text/html";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".ico")) return "image/x-icon";
  if (ends_with(key, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  std::string_view p = path;
  // Only one slash goes from each end: "/docs/" becomes "docs", while "//x" keeps one and yields
  // the key "//x".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string base = p.empty() ? std::string("index.html") : std::string(p);

  // For "/about" this tries "/about", "/about.html", "/about/index.html" and then the shell
  // "/index.html", so an unknown route still gets the shell.
  const std::string candidates[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    const Asset* a = find(assets, key);
    if (!a) continue;
    auto body = brotli_decompress(a->brotli);
    if (!body) continue;
    return ServedAsset{a->key, content_type_for(a->key), std::move(body).value()};
  }
  return std::nullopt;
}

}  // namespace brimtala::framework
