// The two large store texts that the terminated-save test and its helper process (store_save_loop)
// save in turn: both must write the same ones, for the test tells them apart by content.
#pragma once

#include <string>

#include "platform/plugins/store_file.h"

namespace brimtala::plugins::store {

// 2000 entries of 1000 `fill` characters each, about 2 MB.
inline std::string large_store_text(char fill) {
  Entries e;
  for (int i = 0; i < 2000; ++i) {
    std::string key = "k";  // not "k" + ..., which GCC 12 misreads as an overlapping copy
    e.emplace_back(key + std::to_string(i), Json(std::string(1000, fill)));
  }
  return to_text(e);
}

}  // namespace brimtala::plugins::store
