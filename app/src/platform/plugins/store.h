// The key-value stores a page has open, by resource id (rid), and the page's operations on
// them (docs/shell-protocol.md, "plugin:store|..."). Each store is an in-memory copy of one file
// in the application's data folder (store_file.h). A change schedules a save of the whole file
// 100 ms later (a further change restarts the wait, an explicit save cancels it) on the GLib main
// context; the owner saves every open store once more at exit.
//
// Threads: the event-loop thread only (the one that runs the default GLib main context).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/plugins/store_file.h"
#include "platform/result.h"

namespace brimtala::plugins::store {

inline constexpr unsigned kDefaultAutoSaveMs = 100;

class StoreSet {
 public:
  explicit StoreSet(std::filesystem::path folder);
  ~StoreSet();  // cancels pending saves; call save_all first to keep them
  StoreSet(const StoreSet&) = delete;
  StoreSet& operator=(const StoreSet&) = delete;

  // One page operation: "load", "get_store", "get", "set", "has", "delete", "clear", "reset",
  // "keys", "values", "entries", "length", "reload", "save". `args` is the call's JSON object.
  // load's options: "defaults" (an object: the entries a missing key starts from and that reset
  // restores) and "autoSave" (false, or the delay in milliseconds).
  Result<Json> call(std::string_view op, const Json& args);

  // Saves every open store, changed or not; failures go to standard error, one line each.
  void save_all();
  // Forgets a store (saving it first when a save was pending); false when no store has that id.
  bool close(uint64_t rid);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Store;
  Result<Store*> store_of(const Json& args);
  Result<Json> load(const Json& args);
  // The path the page names, resolved in the store folder, and the rid of the store open on it
  // (JSON null when none is).
  Result<std::pair<std::filesystem::path, Json>> find(const Json& args) const;
  void schedule(Store& s);

  std::filesystem::path folder_;
  std::map<uint64_t, std::unique_ptr<Store>> stores_;
  uint64_t next_rid_ = 1;
};

}  // namespace brimtala::plugins::store
