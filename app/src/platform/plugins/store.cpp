/*
 * Keeps the open key-value stores by resource id, applies page operations to their in-memory
 * entries, and hands each store's serialized text to one background writer thread. Every change
 * marks its key with the next change number and, with auto-save on, restarts a one-shot timer;
 * when the timer fires, the whole store is serialized on the calling thread and queued. The
 * writer's completion callback advances the store's shared `written` counter, which is how
 * unwritten() tells which keys the disk still lacks. load, reload and save_all call flush before
 * reading, so a read never races a queued write of the same file.
 */
#include "platform/plugins/store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fatal.h"
#include "platform/framework/core.h"
#include "platform/framework/args.h"
#include "platform/os/error.h"
#include "platform/os/thread.h"

namespace brimtala::plugins::store {
namespace fs = std::filesystem;

namespace {

// Failures that no callback hears end up here as one prefixed line on standard error; a success
// writes nothing.
void report(const Status& s) {
  if (!s) os::write_error_line("brimtala: " + s.error());
}

// The id that post_after returns serves as the timer id, so cancel hands it straight back to the
// dispatch.
class MainThreadTimers final : public Timers {
 public:
  explicit MainThreadTimers(framework::Dispatch& main) : main_(main) {}
  uint64_t start(unsigned ms, std::function<void()> fn) override {
    return main_.post_after(ms, std::move(fn));
  }
  void cancel(uint64_t id) override { main_.cancel_post(id); }

 private:
  framework::Dispatch& main_;
};

}  // namespace

std::unique_ptr<Timers> main_thread_timers(framework::Dispatch& main) {
  return std::make_unique<MainThreadTimers>(main);
}

// Writes files one after another, in the order they were handed over.
class StoreSet::Writer {
 public:
  struct Job {
    fs::path path;
    std::string bytes;
    std::function<void(Status)> done;
  };

  // The thread lives from construction to destruction; if it cannot be spawned, the process ends
  // through fatal rather than keeping a writer that never writes.
  Writer() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      fatal(std::string("failed to spawn thread: ") + e.what());
    }
  }
  // stop_ is set under the lock so run() cannot miss it between its check and its wait; run still
  // writes whatever is queued before returning, so join waits for every pushed job.
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void push(Job job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_all();
  }
  // Both conditions are needed: a job already popped but still being written leaves the queue
  // empty while busy_ stays set, so an empty queue alone would return too early.
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    os::name_this_thread("store-writer");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // A stop request does not drop queued jobs: the loop keeps popping until the queue is
        // empty.
        if (queue_.empty()) return;  // stopping, and everything handed over is written
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      // The write and its callback run outside the lock, so push() from the event loop is never
      // held up by the disk; busy_ covers this window for wait_idle.
      Status s = write_whole(job.path, job.bytes);
      // done runs on this writer thread, not the event loop; the callbacks built by write() only
      // store an atomic and then pass the status on.
      if (job.done)
        job.done(s);
      else
        report(s);
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

struct StoreSet::Store {
  uint64_t rid = 0;
  fs::path path;
  Entries entries;
  Json defaults = Json::object();
  bool auto_save = true;
  unsigned delay_ms = kDefaultAutoSaveMs;
  // Not owned: it points at the set's timers_, which the set's destructor keeps alive until every
  // store is gone.
  Timers* timers = nullptr;
  // Zero means no save is pending; Timers::start gives non-zero ids.
  uint64_t timer = 0;
  std::string blocked;  // why saving would destroy data; empty when saving is fine
  // Each change is numbered; `changed` holds every key's latest number, `written` the number
  // the file on disk has caught up to (set by the writer thread once a save is written).
  uint64_t changes = 0;
  std::map<std::string, uint64_t> changed;
  // Shared so a write callback still queued on the writer can store into it after the store itself
  // has been closed and destroyed.
  std::shared_ptr<std::atomic<uint64_t>> written = std::make_shared<std::atomic<uint64_t>>(0);

  ~Store() { cancel(); }
  void cancel() {
    if (timer) timers->cancel(timer);
    timer = 0;
  }

  Entries::iterator find(const std::string& key) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  // A key marked twice keeps only its latest number; for example, with changes at 4, setting "a"
  // makes changed["a"] 5.
  void mark(const std::string& key) { changed[key] = ++changes; }
  // Only keys present now are marked, so clear must call this before erasing its entries.
  void mark_all() {
    for (const auto& e : entries) mark(e.first);
  }
  // The keys changed since the file was read or last written.
  std::vector<std::string> unwritten() const {
    const uint64_t on_disk = written->load();
    std::vector<std::string> keys;
    for (const auto& [k, at] : changed)
      if (at > on_disk) keys.push_back(k);
    return keys;
  }
  // An existing key keeps its position and a new key goes to the end, which preserves first-set
  // order.
  void put(const std::string& key, Json value) {
    auto it = find(key);
    if (it != entries.end())
      it->second = std::move(value);
    else
      entries.emplace_back(key, std::move(value));
  }
  // defaults iterates in byte order of its keys, so default keys come first in that order, and
  // keys found only in the file follow them.
  void start_from_defaults() {
    entries.clear();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) put(it.key(), it.value());
  }
  // Values in the file override the defaults, and keys found only in the file are appended.
  // Afterwards written equals changes, so nothing counts as unwritten right after a read.
  void read() {
    ReadOutcome r = read_file(path);
    start_from_defaults();
    for (auto& [k, v] : r.entries) put(k, std::move(v));
    blocked = r.blocked;
    changed.clear();
    written->store(changes);
  }
};

namespace {

Err invalid(std::string_view what) { return Err{"invalid args: " + std::string(what)}; }

// `what` picks the shape: 0 gives the keys, 1 the values, and 2 the [key, value] pairs, all in
// entry order.
Json entries_as(const Entries& es, int what) {  // 0 keys, 1 values, 2 pairs
  Json out = Json::array();
  for (const auto& [k, v] : es) {
    if (what == 0) out.push_back(k);
    if (what == 1) out.push_back(v);
    if (what == 2) out.push_back(Json::array({k, v}));
  }
  return out;
}

}  // namespace

StoreSet::StoreSet(fs::path folder, std::unique_ptr<Timers> timers)
    : folder_(std::move(folder)),
      timers_(std::move(timers)),
      writer_(std::make_unique<Writer>()) {}

StoreSet::~StoreSet() {
  stores_.clear();  // their timers go before the timers do
  // The writer's destructor writes every job still queued before joining, so destroying the set
  // waits for those files.
  writer_.reset();
}

// With auto_save off, nothing is scheduled, and changes wait for an explicit save or save_all.
// Cancelling first means a burst of changes coalesces: with a 100 ms delay and changes 30 ms
// apart, one save runs 100 ms after the last change. The raw store pointer stays valid because a
// Store's destructor cancels its timer.
void StoreSet::schedule(Store& s) {
  if (!s.auto_save) return;
  s.cancel();
  s.timer = timers_->start(s.delay_ms, [this, st = &s] {
    // The timer is cleared before save runs, so save's cancel does not cancel the timer that is
    // already firing.
    st->timer = 0;
    save(*st);
  });
}

void StoreSet::save(Store& s, std::function<void(Status)> done) {
  s.cancel();
  if (!s.blocked.empty()) {
    Status refused = Err{s.blocked};
    if (done)
      done(refused);
    else
      report(refused);
    return;
  }
  // The text is taken now, on this thread: the entries may change again before it is written.
  write(s, to_text(s.entries), std::move(done));
}

// upto is s.changes at the moment of queueing, so every change numbered so far is in this text.
// Only a successful write advances written: for example, with changes at 7 and a failed write,
// written stays at its old value and save_all still sees those keys as unwritten.
void StoreSet::write(Store& s, std::string text, std::function<void(Status)> done) {
  writer_->push({s.path, std::move(text),
                 [written = s.written, upto = s.changes, done = std::move(done)](Status st) {
                   if (st) written->store(upto);
                   if (done)
                     done(st);
                   else
                     report(st);
                 }});
}

void StoreSet::save_at_exit(Store& s) {
  s.cancel();
  if (!s.blocked.empty()) return report(Err{s.blocked});
  const std::vector<std::string> keys = s.unwritten();
  std::error_code ec;
  // Only a definite "does not exist" counts as missing; an error while checking sends the store
  // down the merge path, where read_file decides.
  const bool missing = !fs::exists(s.path, ec) && !ec;
  // What this copy did not change since its last write is left as the file holds it now; the
  // delayed saves take no such care and write the whole text. A run still leaves a file behind.
  if (keys.empty() && !missing) return;
  // These are this copy's whole entries, used as they are when the file is missing or when reading
  // it just moved it aside (kept_aside set).
  Entries out = s.entries;
  if (!missing) {
    ReadOutcome now = read_file(s.path);
    if (!now.blocked.empty()) return report(Err{now.blocked});
    if (now.kept_aside.empty()) {
      out = std::move(now.entries);
      // Each changed key is applied to the file's current entries, and untouched keys keep the
      // file's values. For example, if the file holds {a:1, b:2} and this copy deleted a and set b
      // to 3, the result is {b:3}.
      for (const std::string& k : keys) {
        auto mine = s.find(k);
        auto theirs = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == k; });
        if (mine == s.entries.end()) {
          if (theirs != out.end()) out.erase(theirs);
        } else if (theirs != out.end()) {
          theirs->second = mine->second;
        } else {
          out.emplace_back(k, mine->second);
        }
      }
    }
  }
  write(s, to_text(out));
}

void StoreSet::flush() { writer_->wait_idle(); }

// Negative ids are refused before get<uint64_t>, which would otherwise turn them into huge ids.
Result<StoreSet::Store*> StoreSet::store_of(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
    return invalid("'rid' must be a resource id");
  auto s = stores_.find(it->get<uint64_t>());
  if (s == stores_.end())
    return Err{"no store is open with resource id " + std::to_string(it->get<uint64_t>())};
  return s->second.get();
}

Result<std::pair<std::filesystem::path, Json>> StoreSet::find(const Json& args) const {
  auto name = args::read_text(args, "path");
  if (!name) return Err{name.error()};
  auto path = resolve(folder_, name.value());
  if (!path) return Err{path.error()};
  for (const auto& [rid, s] : stores_)
    if (s->path == path.value()) return std::pair{path.value(), Json(rid)};
  return std::pair{path.value(), Json(nullptr)};
}

// When the path is already open, its existing rid is returned and this call's options are ignored.
Result<Json> StoreSet::load(const Json& args) {
  auto found = find(args);
  if (!found) return Err{found.error()};
  if (!found.value().second.is_null()) return found.value().second;

  auto s = std::make_unique<Store>();
  s->timers = timers_.get();
  s->path = found.value().first;
  if (auto o = args.find("options"); o != args.end() && !o->is_null()) {
    if (!o->is_object()) return invalid("'options' must be an object");
    if (auto d = o->find("defaults"); d != o->end() && !d->is_null()) {
      if (!d->is_object()) return invalid("'options.defaults' must be an object");
      s->defaults = *d;
    }
    if (auto a = o->find("autoSave"); a != o->end() && !a->is_null()) {
      if (a->is_boolean()) {
        s->auto_save = a->get<bool>();
      } else if (a->is_number_integer() && a->get<int64_t>() >= 0 &&
                 a->get<int64_t>() <= 24 * 3600 * 1000) {
        s->delay_ms = unsigned(a->get<int64_t>());
      } else {
        return invalid("'options.autoSave' must be true, false or a delay in milliseconds");
      }
    }
  }
  flush();  // a save of this file may still be on its way (a store closed just before)
  s->read();
  // Ids start at 1 and are never reused within the set, even after a close.
  s->rid = next_rid_++;
  uint64_t rid = s->rid;
  stores_.emplace(rid, std::move(s));
  return Json(rid);
}

// The promise is fulfilled either inline or, for a save that reaches the writer, from the writer
// thread; get() blocks the caller until the answer arrives.
Result<Json> StoreSet::call(std::string_view op, const Json& args) {
  std::promise<Result<Json>> answered;
  auto answer = answered.get_future();
  call(op, args, [&answered](Result<Json> r) { answered.set_value(std::move(r)); });
  return answer.get();
}

void StoreSet::call(std::string_view op, const Json& args, Answer answer) {
  // Only save takes the asynchronous path; a save with non-object args falls through to run, which
  // refuses it.
  if (op == "save" && args.is_object()) {
    auto sr = store_of(args);
    if (!sr) return answer(Err{sr.error()});
    return save(*sr.value(), [answer = std::move(answer)](Status s) {
      answer(s ? Result<Json>(Json(nullptr)) : Result<Json>(Err{s.error()}));
    });
  }
  answer(run(op, args));
}

Result<Json> StoreSet::run(std::string_view op, const Json& args) {
  if (!args.is_object()) return invalid("the arguments must be an object");
  if (op == "load") return load(args);
  if (op == "get_store") {
    auto found = find(args);
    if (!found) return Err{found.error()};
    return found.value().second;
  }

  static constexpr std::string_view kOps[] = {"get",   "set",    "has",    "delete",
                                              "clear", "reset",  "keys",   "values",
                                              "entries", "length", "reload"};
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    return Err{"Command plugin:store|" + std::string(op) + " not found"};
  auto sr = store_of(args);
  if (!sr) return Err{sr.error()};
  Store& s = *sr.value();

  if (op == "get" || op == "set" || op == "has" || op == "delete") {
    auto key = args::read_text(args, "key");
    if (!key) return Err{key.error()};
    auto it = s.find(key.value());
    if (op == "get") {
      // The second element tells a stored null apart from a missing key.
      if (it == s.entries.end()) return Json::array({nullptr, false});
      return Json::array({it->second, true});
    }
    if (op == "has") return Json(it != s.entries.end());
    if (op == "delete") {
      // Deleting a key that is absent marks nothing and schedules no save.
      if (it == s.entries.end()) return Json(false);
      s.entries.erase(it);
      s.mark(key.value());
      schedule(s);
      return Json(true);
    }
    auto v = args.find("value");
    // A set without "value" stores null.
    s.put(key.value(), v == args.end() ? Json(nullptr) : *v);
    s.mark(key.value());
    schedule(s);
    return Json(nullptr);
  }
  if (op == "clear") {
    s.mark_all();
    s.entries.clear();
    schedule(s);
    return Json(nullptr);
  }
  if (op == "reset") {
    // Marking before and after makes both the keys that reset drops and the keys it restores from
    // the defaults count as changed.
    s.mark_all();
    s.start_from_defaults();
    s.mark_all();
    schedule(s);
    return Json(nullptr);
  }
  if (op == "keys") return entries_as(s.entries, 0);
  if (op == "values") return entries_as(s.entries, 1);
  if (op == "entries") return entries_as(s.entries, 2);
  if (op == "length") return Json(s.entries.size());
  // reload: what the file holds now wins over unsaved changes
  s.cancel();
  flush();
  s.read();
  return Json(nullptr);
}

void StoreSet::save_all() {
  flush();  // what the saves already asked for wrote counts as written
  // Each store writes only what its copy changed, merged into the file's current content.
  for (auto& [rid, s] : stores_) save_at_exit(*s);
  flush();
}

bool StoreSet::close(uint64_t rid) {
  auto it = stores_.find(rid);
  if (it == stores_.end()) return false;
  // A save happens only when a timer is pending, so with auto-save off, unsaved changes are not
  // written on close. The queued callback keeps only the shared counter, so erasing the store
  // right after is fine.
  if (it->second->timer) save(*it->second);
  stores_.erase(it);
  return true;
}

}  // namespace brimtala::plugins::store
