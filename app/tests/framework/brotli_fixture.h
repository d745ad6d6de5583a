// Builds asset tables the way the build tool does, from plain text, for the serving tests.
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/framework/app_config.h"

namespace brimtala::framework::testing {

inline std::vector<uint8_t> brotli_encode(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0) size = 64;
  std::vector<uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Owns the compressed bytes that the table's spans point to.
class AssetTable {
 public:
  AssetTable& add(std::string key, const std::string& content) {
    return add_raw(std::move(key), brotli_encode(content));
  }
  AssetTable& add_raw(std::string key, std::vector<uint8_t> stream) {
    auto& bytes = storage_.emplace_back(std::move(stream));
    table_.assets.push_back({std::move(key), {bytes.data(), bytes.size()}});
    return *this;
  }
  const EmbeddedAssets& table() const { return table_; }

 private:
  std::deque<std::vector<uint8_t>> storage_;
  EmbeddedAssets table_;
};

}  // namespace brimtala::framework::testing
