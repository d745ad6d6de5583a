// The key-value stores a page has open, by resource id (rid), and the page's operations on
// them (docs/shell-protocol.md, "plugin:store|..."). Each store is an in-memory copy of one file
// in the application's data folder (store_file.h). A change schedules a save of the whole file
// 100 ms later (a further change restarts the wait, an explicit save cancels it); at exit the
// owner writes what changed since each file was read or last written.
//
// A file has one writer: the delayed, explicit and closing saves write this copy's whole text
// over whatever the file holds, so a change made to it by anyone else since it was read is lost
// at the next save. Only the exit save keeps what this copy left alone. One running copy per
// session is what keeps two copies from writing one file.
//
// Threads: the event-loop thread calls everything here, and the timers run there (the
// framework's post_after). The files are
// written on a writer thread of the set's own, one after another in the order the saves were
// asked for, so a slow disk holds up no command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/plugins/store_file.h"
#include "platform/result.h"

namespace brimtala::framework {
class Dispatch;
}

namespace brimtala::plugins::store {

inline constexpr unsigned kDefaultAutoSaveMs = 100;

// One-shot timers of the thread that owns the stores; a test may drive them by hand.
class Timers {
 public:
  virtual ~Timers() = default;
  // Calls `fn` once, `ms` from now, on the owning thread. Gives a non-zero id.
  virtual uint64_t start(unsigned ms, std::function<void()> fn) = 0;
  // Nothing happens when the timer has fired or was cancelled already.
  virtual void cancel(uint64_t id) = 0;
};

// Timers of the framework's main thread (its post_after); `main` must outlive them.
std::unique_ptr<Timers> main_thread_timers(framework::Dispatch& main);

class StoreSet {
 public:
  using Answer = std::function<void(Result<Json>)>;

  StoreSet(std::filesystem::path folder, std::unique_ptr<Timers> timers);
  // Cancels the pending delayed saves (call save_all first to keep them) and waits for the
  // saves already handed to the writer.
  ~StoreSet();
  StoreSet(const StoreSet&) = delete;
  StoreSet& operator=(const StoreSet&) = delete;

  // One page operation: "load", "get_store", "get", "set", "has", "delete", "clear", "reset",
  // "keys", "values", "entries", "length", "reload", "save". `args` is the call's JSON object.
  // load's options: "defaults" (an object: the entries a missing key starts from and that reset
  // restores) and "autoSave" (false, or the delay in milliseconds). `answer` is called before
  // the return, except for a save that reaches the writer: it is answered from the writer thread
  // once the file is written.
  void call(std::string_view op, const Json& args, Answer answer);
  // The same, waiting for a save to be written.
  Result<Json> call(std::string_view op, const Json& args);

  // The exit save: writes into each open store's file the keys changed since it was read or last
  // written, over what the file holds by now, and leaves an unchanged store's file alone, writing
  // it only where it is missing. Waits until all is written; failures go to standard error, one
  // line each. The one save that reads the file first; it does not make two writers safe, as
  // every earlier save of this copy wrote its whole text.
  void save_all();
  // Forgets a store (saving it first when a save was pending); false when no store has that id.
  bool close(uint64_t rid);
  // Waits until every save handed to the writer so far is written.
  void flush();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Store;
  Result<Store*> store_of(const Json& args);
  Result<Json> run(std::string_view op, const Json& args);
  Result<Json> load(const Json& args);
  // The path the page names, resolved in the store folder, and the rid of the store open on it
  // (JSON null when none is).
  Result<std::pair<std::filesystem::path, Json>> find(const Json& args) const;
  void schedule(Store& s);
  // Hands the store's whole text to the writer; `done` (or standard error) hears the outcome.
  void save(Store& s, std::function<void(Status)> done = nullptr);
  void write(Store& s, std::string text, std::function<void(Status)> done = nullptr);
  void save_at_exit(Store& s);

  class Writer;
  std::filesystem::path folder_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<Writer> writer_;
  std::map<uint64_t, std::unique_ptr<Store>> stores_;
  uint64_t next_rid_ = 1;
};

}  // namespace brimtala::plugins::store
