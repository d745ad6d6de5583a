#include "platform/plugins/store.h"

#include <glib.h>

#include <algorithm>
#include <iostream>

namespace brimtala::plugins::store {
namespace fs = std::filesystem;

struct StoreSet::Store {
  uint64_t rid = 0;
  fs::path path;
  Entries entries;
  Json defaults = Json::object();
  bool auto_save = true;
  unsigned delay_ms = kDefaultAutoSaveMs;
  guint timer = 0;
  std::string blocked;  // why saving would destroy data; empty when saving is fine

  ~Store() { cancel(); }
  void cancel() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }

  Entries::iterator find(const std::string& key) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  void put(const std::string& key, Json value) {
    auto it = find(key);
    if (it != entries.end())
      it->second = std::move(value);
    else
      entries.emplace_back(key, std::move(value));
  }
  void start_from_defaults() {
    entries.clear();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) put(it.key(), it.value());
  }
  void read() {
    ReadOutcome r = read_file(path);
    start_from_defaults();
    for (auto& [k, v] : r.entries) put(k, std::move(v));
    blocked = r.blocked;
  }
  Status save() {
    cancel();
    if (!blocked.empty()) return Err{blocked};
    return write_whole(path, to_text(entries));
  }
};

namespace {

Err invalid(std::string_view what) { return Err{"invalid args: " + std::string(what)}; }

Result<std::string> text_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string())
    return invalid(std::string("'") + name + "' must be a text");
  return it->get<std::string>();
}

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

StoreSet::StoreSet(fs::path folder) : folder_(std::move(folder)) {}
StoreSet::~StoreSet() = default;

void StoreSet::schedule(Store& s) {
  if (!s.auto_save) return;
  s.cancel();
  s.timer = g_timeout_add(
      s.delay_ms,
      [](gpointer p) -> gboolean {
        auto* st = static_cast<Store*>(p);
        st->timer = 0;
        if (auto r = st->save(); !r) std::cerr << "brimtala: " << r.error() << std::endl;
        return G_SOURCE_REMOVE;
      },
      &s);
}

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
  auto name = text_arg(args, "path");
  if (!name) return Err{name.error()};
  auto path = resolve(folder_, name.value());
  if (!path) return Err{path.error()};
  for (const auto& [rid, s] : stores_)
    if (s->path == path.value()) return std::pair{path.value(), Json(rid)};
  return std::pair{path.value(), Json(nullptr)};
}

Result<Json> StoreSet::load(const Json& args) {
  auto found = find(args);
  if (!found) return Err{found.error()};
  if (!found.value().second.is_null()) return found.value().second;

  auto s = std::make_unique<Store>();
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
  s->read();
  s->rid = next_rid_++;
  uint64_t rid = s->rid;
  stores_.emplace(rid, std::move(s));
  return Json(rid);
}

Result<Json> StoreSet::call(std::string_view op, const Json& args) {
  if (!args.is_object()) return invalid("the arguments must be an object");
  if (op == "load") return load(args);
  if (op == "get_store") {
    auto found = find(args);
    if (!found) return Err{found.error()};
    return found.value().second;
  }

  static constexpr std::string_view kOps[] = {"get",   "set",    "has",    "delete",
                                              "clear", "reset",  "keys",   "values",
                                              "entries", "length", "reload", "save"};
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    return Err{"Command plugin:store|" + std::string(op) + " not found"};
  auto sr = store_of(args);
  if (!sr) return Err{sr.error()};
  Store& s = *sr.value();

  if (op == "get" || op == "set" || op == "has" || op == "delete") {
    auto key = text_arg(args, "key");
    if (!key) return Err{key.error()};
    auto it = s.find(key.value());
    if (op == "get") {
      if (it == s.entries.end()) return Json::array({nullptr, false});
      return Json::array({it->second, true});
    }
    if (op == "has") return Json(it != s.entries.end());
    if (op == "delete") {
      if (it == s.entries.end()) return Json(false);
      s.entries.erase(it);
      schedule(s);
      return Json(true);
    }
    auto v = args.find("value");
    s.put(key.value(), v == args.end() ? Json(nullptr) : *v);
    schedule(s);
    return Json(nullptr);
  }
  if (op == "clear") {
    s.entries.clear();
    schedule(s);
    return Json(nullptr);
  }
  if (op == "reset") {
    s.start_from_defaults();
    schedule(s);
    return Json(nullptr);
  }
  if (op == "keys") return entries_as(s.entries, 0);
  if (op == "values") return entries_as(s.entries, 1);
  if (op == "entries") return entries_as(s.entries, 2);
  if (op == "length") return Json(s.entries.size());
  if (op == "reload") {
    s.cancel();  // what the file holds now wins over unsaved changes
    s.read();
    return Json(nullptr);
  }
  // save
  if (auto r = s.save(); !r) return Err{r.error()};
  return Json(nullptr);
}

void StoreSet::save_all() {
  for (auto& [rid, s] : stores_)
    if (auto r = s->save(); !r) std::cerr << "brimtala: " << r.error() << std::endl;
}

bool StoreSet::close(uint64_t rid) {
  auto it = stores_.find(rid);
  if (it == stores_.end()) return false;
  if (it->second->timer)
    if (auto r = it->second->save(); !r) std::cerr << "brimtala: " << r.error() << std::endl;
  stores_.erase(it);
  return true;
}

}  // namespace brimtala::plugins::store
