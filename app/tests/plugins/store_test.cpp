#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/framework/gtk/glib_dispatch.h"
#include "platform/os/durable_posix.h"
#include "platform/os/error.h"
#include "platform/plugins/store.h"
#include "platform/plugins/store_file.h"

using namespace brimtala;
using namespace brimtala::plugins::store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs the default main context (where the automatic saves are timed) until `done` or timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimtala-store-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
  }
  fs::path dir;
};

Json parse(std::string_view s) { return Json::parse(s); }

TEST(StoreFileText, RecordsGiveTheseExactBytes) {
  struct Case {
    const char* name;
    Entries entries;
    std::string text;
  };
  const Case cases[] = {
      {"empty store", {}, "{}"},
      {"settings: members in byte order, whole numbers bare, 0.8 shortest",
       {{"settings", parse(R"j({"primaryDevice": "Наушники (Realtek)", "micDevice": null,
            "virtualDevice": "CABLE Input", "micGain": 1, "masterVolume": 0.8,
            "onboarded": true})j")}},
       "{\n"
       "  \"settings\": {\n"
       "    \"masterVolume\": 0.8,\n"
       "    \"micDevice\": null,\n"
       "    \"micGain\": 1,\n"
       "    \"onboarded\": true,\n"
       "    \"primaryDevice\": \"Наушники (Realtek)\",\n"
       "    \"virtualDevice\": \"CABLE Input\"\n"
       "  }\n"
       "}"},
      {"sounds with a Windows path, Cyrillic and a hotkey; empty categories; top level in order",
       {{"sounds", parse(R"([{"id": "5f0c", "name": "Гудок", "path": "C:\\Звуки\\Гудок.mp3",
            "color": "#7c3aed", "categoryId": "general", "hotkey": "Ctrl+Shift+KeyA",
            "volume": 1}])")},
        {"categories", Json::array()}},
       "{\n"
       "  \"sounds\": [\n"
       "    {\n"
       "      \"categoryId\": \"general\",\n"
       "      \"color\": \"#7c3aed\",\n"
       "      \"hotkey\": \"Ctrl+Shift+KeyA\",\n"
       "      \"id\": \"5f0c\",\n"
       "      \"name\": \"Гудок\",\n"
       "      \"path\": \"C:\\\\Звуки\\\\Гудок.mp3\",\n"
       "      \"volume\": 1\n"
       "    }\n"
       "  ],\n"
       "  \"categories\": []\n"
       "}"},
      {"numbers",
       {{"n", Json::array({0.37, 1.0, 0.1 + 0.2, -5, 1e21, 1.5e-7, 18446744073709551615u,
                           -9223372036854775807LL - 1, 2.5, 100.0})}},
       "{\n  \"n\": [\n    0.37,\n    1,\n    0.30000000000000004,\n    -5,\n    1e+21,\n"
       "    1.5e-07,\n    18446744073709551615,\n    -9223372036854775808,\n    2.5,\n"
       "    100\n  ]\n}"},
      {"nested keys by bytes: upper case, lower case, then Cyrillic; empty containers",
       {{"o", parse(R"({"я": 1, "b": {}, "A": [], "a": [[]], "Z": {"y": {}, "x": 2}})")}},
       "{\n  \"o\": {\n    \"A\": [],\n    \"Z\": {\n      \"x\": 2,\n      \"y\": {}\n    },\n"
       "    \"a\": [\n      []\n    ],\n    \"b\": {},\n    \"я\": 1\n  }\n}"},
      {"escapes: only quote, backslash and control characters",
       {{"s", Json("q\"b\\n\n t\t\x01\x1f\x7f/é")}},
       "{\n  \"s\": \"q\\\"b\\\\n\\n t\\t\\u0001\\u001f\x7f/é\"\n}"},
      {"ill-formed UTF-8 becomes U+FFFD, so the file still reads",
       {{"bad", Json(std::string("a\xff" "b\xc0\xaf" "c\xed\xa0\x80" "d\xe2\x82"))}},
       "{\n  \"bad\": \"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD\"\n}"},
      {"keys are escaped like texts", {{"k\"\n", Json(false)}}, "{\n  \"k\\\"\\n\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = to_text(c.entries);
    EXPECT_EQ(text, c.text);
    // Whatever is written reads back as one JSON object.
    auto back = nlohmann::ordered_json::parse(text, nullptr, false);
    EXPECT_TRUE(back.is_object());
  }
}

TEST(StoreFileText, WellFormedValuesReadBackEqual) {
  const Entries entries = {{"settings", parse(R"({"masterVolume": 0.37, "micGain": 1.5})")},
                           {"sounds", parse(R"([{"path": "C:\\x\\Ёж.wav", "v": [1, 2.25, null]}])")}};
  auto back = Json::parse(to_text(entries));
  for (const auto& [k, v] : entries) EXPECT_EQ(back.at(k), v) << k;
}

TEST(StoreFilePath, NamesResolveInsideTheFolderOnly) {
  const fs::path base = "/data/studio.olvren.brimtala";
  const std::pair<std::string, std::string> good[] = {
      {"brimtala-store.json", "/data/studio.olvren.brimtala/brimtala-store.json"},
      {"./brimtala-store.json", "/data/studio.olvren.brimtala/brimtala-store.json"},
      {"sub/x.json", "/data/studio.olvren.brimtala/sub/x.json"},
      {"sub//./x.json", "/data/studio.olvren.brimtala/sub/x.json"},
  };
  for (const auto& [name, path] : good) {
    auto r = resolve(base, name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r.value(), fs::path(path)) << name;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "it is empty"},
      {"/etc/passwd", "it must name a file inside the application's data folder"},
      {"../x.json", "it must name a file inside the application's data folder"},
      {"a/../../x.json", "it must name a file inside the application's data folder"},
      {"a/..", "it must name a file inside the application's data folder"},
      {"sub/", "it names a folder, not a file"},
      {".", "it names a folder, not a file"},
      {std::string("a\0b", 3), "it holds a nul byte"},
  };
  for (const auto& [name, why] : bad) {
    auto r = resolve(base, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "invalid store path '" + name + "': " + why);
  }
}

TEST(StoreFilePath, DataFolderFollowsXdgDataHomeElseHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/studio.olvren.brimtala"},
      {nullptr, "/home/u", "/home/u/.local/share/studio.olvren.brimtala"},
      {"", "/home/u", "/home/u/.local/share/studio.olvren.brimtala"},
      {"relative/data", "/home/u", "/home/u/.local/share/studio.olvren.brimtala"},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    auto r = data_dir("studio.olvren.brimtala");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), fs::path(c.want)) << (c.xdg ? c.xdg : "(unset)");
  }
  if (old_xdg) setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  if (old_home) setenv("HOME", keep_home.c_str(), 1); else unsetenv("HOME");
}

using StoreFileRead = TempDir;

TEST_F(StoreFileRead, AFileThatIsNotAJsonObjectIsKeptAsideAndReadsEmpty) {
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", "{\"settings\": {\"masterVolume\": 0."},
      {"not JSON", "hello"},
      {"an array", "[1, 2]"},
      {"a text", "\"settings\""},
      {"empty", ""},
      {"nested too deeply", "{\"a\": " + std::string(2000, '[') + std::string(2000, ']') + "}"},
  };
  const fs::path file = dir / "brimtala-store.json";
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    spit(file, bytes);
    ReadOutcome r = read_file(file);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.blocked.empty()) << r.blocked;
    EXPECT_FALSE(fs::exists(file));
    ASSERT_FALSE(r.kept_aside.empty());
    EXPECT_EQ(r.kept_aside.parent_path(), dir);
    EXPECT_EQ(r.kept_aside.filename().string().rfind("brimtala-store.json.damaged-", 0), 0u)
        << r.kept_aside;
    EXPECT_EQ(slurp(r.kept_aside), bytes);
  }
  // Several in the same second: each copy under its own name, none overwritten.
  EXPECT_EQ(files_starting("brimtala-store.json.damaged-").size(), std::size(cases));
}

TEST_F(StoreFileRead, GoodMissingAndFolderFilesReadWithoutSettingAnythingAside) {
  const fs::path file = dir / "brimtala-store.json";
  EXPECT_TRUE(read_file(file).entries.empty());  // missing

  spit(file, R"({"sounds": [], "settings": {"masterVolume": 0.5}, "categories": null})");
  ReadOutcome r = read_file(file);
  ASSERT_EQ(r.entries.size(), 3u);
  // The file's own order is kept at the top level.
  EXPECT_EQ(r.entries[0].first, "sounds");
  EXPECT_EQ(r.entries[1].first, "settings");
  EXPECT_EQ(r.entries[1].second, parse(R"({"masterVolume": 0.5})"));
  EXPECT_EQ(r.entries[2].first, "categories");
  EXPECT_TRUE(r.entries[2].second.is_null());
  EXPECT_TRUE(r.kept_aside.empty());

  const fs::path folder = dir / "folder.json";
  fs::create_directories(folder / "inside");
  EXPECT_TRUE(read_file(folder).entries.empty());
  EXPECT_FALSE(write_whole(folder, "{}").ok());
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(files_starting("brimtala-store.json.damaged-").empty());
}

TEST_F(StoreFileRead, AFileThatCannotBeReadStaysInPlaceAndIsNotSavedOver) {
  // A link to itself fails to open whoever runs the test (root reads past permissions).
  const fs::path file = dir / "brimtala-store.json";
  fs::create_symlink(file.filename(), file);
  ReadOutcome r = read_file(file);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_NE(r.blocked.find("cannot be read"), std::string::npos) << r.blocked;
  EXPECT_TRUE(r.kept_aside.empty());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(files_starting("brimtala-store.json.damaged-").empty());
}

using StoreFileWrite = TempDir;

TEST_F(StoreFileWrite, ASaveCreatesFoldersKeepsPermissionsAndLeavesNoTemporaryFile) {
  const fs::path file = dir / "a" / "b" / "store.json";
  ASSERT_TRUE(write_whole(file, "{}").ok());
  EXPECT_EQ(slurp(file), "{}");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_whole(file, "{\n  \"k\": 1\n}").ok());
  EXPECT_EQ(slurp(file), "{\n  \"k\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) n += e.path() != file;
  EXPECT_EQ(n, 0u);
}

TEST_F(StoreFileWrite, AKilledSaveLeavesTheOldOrTheNewFileWhole) {
  const fs::path file = dir / "brimtala-store.json";
  // Big enough that a kill often lands inside a write.
  auto big = [](char fill) {
    Entries e;
    for (int i = 0; i < 2000; ++i)
      e.emplace_back("k" + std::to_string(i), Json(std::string(1000, fill)));
    return to_text(e);
  };
  const std::string a = big('a'), b = big('b');
  ASSERT_TRUE(write_whole(file, a).ok());
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i)
        if (!write_whole(file, i % 2 ? a : b).ok()) _exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;
    const std::string now = slurp(file);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": a file of " << now.size()
                                      << " bytes that is neither version";
  }
  // The dead children's temporary files go at the next read.
  (void)read_file(file);
  EXPECT_EQ(files_starting(".brimtala-store.json.tmp-").size(), 0u);
}

// Timers driven by hand: `advance` moves their clock and fires what has come due, in order.
class ManualTimers final : public Timers {
 public:
  uint64_t start(unsigned ms, std::function<void()> fn) override {
    due_.emplace(next_, std::pair{now_ + ms, std::move(fn)});
    return next_++;
  }
  void cancel(uint64_t id) override { due_.erase(id); }
  void advance(uint64_t ms) {
    const uint64_t until = now_ + ms;
    for (;;) {
      auto first = std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
      });
      if (first == due_.end() || first->second.first > until) break;
      now_ = first->second.first;
      auto fn = std::move(first->second.second);
      due_.erase(first);
      fn();
    }
    now_ = until;
  }

 private:
  std::map<uint64_t, std::pair<uint64_t, std::function<void()>>> due_;
  uint64_t now_ = 0, next_ = 1;
};

class Stores : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    set = std::make_unique<StoreSet>(dir, main_thread_timers(loop));
  }
  void TearDown() override {
    set.reset();
    TempDir::TearDown();
  }
  Json ok(std::string_view op, const Json& args) {
    auto r = set->call(op, args);
    EXPECT_TRUE(r.ok()) << op << " " << args.dump() << ": " << r.error();
    return r.ok() ? r.value() : Json();
  }
  std::string err(std::string_view op, const Json& args) {
    auto r = set->call(op, args);
    EXPECT_FALSE(r.ok()) << op << " " << args.dump() << " answered " << r.value().dump();
    return r.ok() ? "" : r.error();
  }
  framework::GlibDispatch loop;  // the main thread's timers, on the default main context
  std::unique_ptr<StoreSet> set;
  fs::path file() const { return dir / "brimtala-store.json"; }
};

TEST_F(Stores, PageOperationsAnswerAsThePageExpects) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(ok("load", {{"path", "./brimtala-store.json"}}), rid) << "same file, same store";
  EXPECT_EQ(ok("get_store", {{"path", "brimtala-store.json"}}), rid);
  EXPECT_EQ(ok("get_store", {{"path", "other.json"}}), Json(nullptr));

  struct Step {
    const char* op;
    Json args;
    Json answer;
  };
  const Step steps[] = {
      {"get", {{"key", "settings"}}, Json::array({nullptr, false})},
      {"has", {{"key", "settings"}}, false},
      {"set", parse(R"({"key": "settings", "value": {"masterVolume": 0.5}})"), nullptr},
      {"set", {{"key", "sounds"}, {"value", Json::array()}}, nullptr},
      {"set", {{"key", "nothing"}}, nullptr},  // a value the page left undefined
      {"get", {{"key", "settings"}}, parse(R"([{"masterVolume": 0.5}, true])")},
      {"get", {{"key", "nothing"}}, Json::array({nullptr, true})},
      {"has", {{"key", "sounds"}}, true},
      {"set", {{"key", "settings"}, {"value", 1}}, nullptr},  // replaced in place
      {"keys", Json::object(), Json::array({"settings", "sounds", "nothing"})},
      {"values", Json::object(), Json::array({1, Json::array(), nullptr})},
      {"entries", Json::object(),
       Json::array({Json::array({"settings", 1}), Json::array({"sounds", Json::array()}),
                    Json::array({"nothing", nullptr})})},
      {"length", Json::object(), 3},
      {"delete", {{"key", "nothing"}}, true},
      {"delete", {{"key", "nothing"}}, false},
      {"length", Json::object(), 2},
      {"clear", Json::object(), nullptr},
      {"length", Json::object(), 0},
  };
  for (const auto& s : steps) {
    Json args = s.args;
    args["rid"] = rid;
    EXPECT_EQ(ok(s.op, args), s.answer) << s.op << " " << s.args.dump();
  }
}

TEST_F(Stores, BadCallsAreRefusedWithClearTexts) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  struct Case {
    const char* op;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"load", {{"path", "../../.bashrc"}},
       "invalid store path '../../.bashrc': it must name a file inside the application's data "
       "folder"},
      {"load", {{"path", "/etc/passwd"}},
       "invalid store path '/etc/passwd': it must name a file inside the application's data "
       "folder"},
      {"get_store", {{"path", "../x"}},
       "invalid store path '../x': it must name a file inside the application's data folder"},
      {"load", Json::object(), "invalid args: 'path' must be a text"},
      {"load", {{"path", "x.json"}, {"options", {{"autoSave", "soon"}}}},
       "invalid args: 'options.autoSave' must be true, false or a delay in milliseconds"},
      {"load", {{"path", "x.json"}, {"options", {{"defaults", 3}}}},
       "invalid args: 'options.defaults' must be an object"},
      {"get", {{"rid", 999}, {"key", "a"}}, "no store is open with resource id 999"},
      {"get", {{"rid", "1"}, {"key", "a"}}, "invalid args: 'rid' must be a resource id"},
      {"get", {{"rid", -1}, {"key", "a"}}, "invalid args: 'rid' must be a resource id"},
      {"set", {{"rid", rid}, {"value", 1}}, "invalid args: 'key' must be a text"},
      {"set", {{"rid", rid}, {"key", 5}, {"value", 1}}, "invalid args: 'key' must be a text"},
      {"frobnicate", {{"rid", rid}}, "Command plugin:store|frobnicate not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.op, c.args), c.error) << c.op << c.args.dump();
  EXPECT_EQ(set->call("get", Json::array()).error(),
            "invalid args: the arguments must be an object");
  // Nothing was created outside the folder, nor inside it for the refused loads.
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST_F(Stores, DefaultsAreTheStartAndWhatResetRestores) {
  spit(file(), R"({"b": 20, "c": 3})");
  const Json rid = ok("load", {{"path", "brimtala-store.json"},
                               {"options", {{"defaults", {{"a", 1}, {"b", 2}}}}}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}),
            parse(R"([["a", 1], ["b", 20], ["c", 3]])"));  // the file over the defaults
  ok("reset", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}), parse(R"([["a", 1], ["b", 2]])"));
}

TEST_F(Stores, ASetIsSavedByItselfShortlyAfter) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  ok("set", {{"rid", rid}, {"key", "settings"}, {"value", {{"onboarded", true}}}});
  EXPECT_FALSE(fs::exists(file())) << "saved before the event loop ran";
  ASSERT_TRUE(pump_until([&] { return fs::exists(file()); }));
  EXPECT_EQ(slurp(file()), "{\n  \"settings\": {\n    \"onboarded\": true\n  }\n}");
}

TEST_F(Stores, AFurtherChangeRestartsTheWait) {
  auto timers = std::make_unique<ManualTimers>();
  ManualTimers& clock = *timers;
  set = std::make_unique<StoreSet>(dir, std::move(timers));
  const Json rid = ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", 1500}}}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  clock.advance(750);
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 2}});
  clock.advance(1499);  // the first change's wait is long over, the second's is not
  set->flush();
  EXPECT_FALSE(fs::exists(file())) << "the first change's wait was not restarted";
  clock.advance(1);
  set->flush();
  EXPECT_EQ(slurp(file()), "{\n  \"a\": 2\n}");
}

TEST_F(Stores, SavesAreWrittenOffTheCallingThreadAndInTheOrderAsked) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}});
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> writers;
  std::mutex mu;
  for (int i = 1; i <= 50; ++i) {
    ok("set", {{"rid", rid}, {"key", "a"}, {"value", i}});
    set->call("save", {{"rid", rid}}, [&](Result<Json> r) {
      EXPECT_TRUE(r.ok()) << r.error();
      std::lock_guard lock(mu);
      writers.push_back(std::this_thread::get_id());
    });
  }
  set->flush();
  EXPECT_EQ(slurp(file()), "{\n  \"a\": 50\n}");
  std::lock_guard lock(mu);
  ASSERT_EQ(writers.size(), 50u);
  for (auto id : writers) EXPECT_NE(id, caller);
}

TEST_F(Stores, AnExplicitSaveCancelsThePendingOne) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  ok("save", {{"rid", rid}});
  EXPECT_EQ(slurp(file()), "{\n  \"a\": 1\n}");
  // Another program's write after our save must not be overwritten by a stale timer.
  spit(file(), "{\"theirs\": true}");
  pump_for(400ms);
  EXPECT_EQ(slurp(file()), "{\"theirs\": true}");
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("keys", {{"rid", rid}}), parse(R"(["theirs"])"));
}

// Another copy of the program may write the file while this one runs: the exit save writes only
// what this store changed since it read or last wrote the file, over what the file holds then.
TEST_F(Stores, TheExitSaveWritesOnlyWhatChangedSinceTheFileWasReadOrWritten) {
  auto timers = std::make_unique<ManualTimers>();  // never advanced: delayed saves stay pending
  set = std::make_unique<StoreSet>(dir, std::move(timers));
  struct Case {
    const char* name;
    const char* before;  // the file at load; nullptr: none
    std::vector<std::pair<const char*, Json>> steps;
    const char* theirs;  // what another copy writes afterwards; nullptr: nothing
    const char* after;   // the file after the exit save, as JSON
    bool untouched;      // the exit save leaves the file's bytes as they were
  };
  const Case cases[] = {
      {"nothing changed, another copy added a sound", R"({"sounds": [1]})", {},
       R"({"sounds":[1,2],"settings":{"onboarded":true}})",
       R"({"sounds": [1, 2], "settings": {"onboarded": true}})", true},
      {"nothing changed, the file as read stays as it is", R"({"z": 1, "a": {"y": 0.8, "b": 1.0}})",
       {}, nullptr, R"({"z": 1, "a": {"y": 0.8, "b": 1.0}})", true},
      {"nothing changed, no file yet: an empty store is written", nullptr, {}, nullptr, "{}", false},
      {"a pending change is written beside another copy's", R"({"settings": {"a": 1}, "sounds": [1]})",
       {{"set", {{"key", "settings"}, {"value", {{"a", 2}}}}}},
       R"({"settings": {"a": 1}, "sounds": [1, 2]})", R"({"settings": {"a": 2}, "sounds": [1, 2]})",
       false},
      {"a pending change of the same key wins", R"({"sounds": [1]})",
       {{"set", {{"key", "sounds"}, {"value", {1, 3}}}}}, R"({"sounds": [1, 2]})",
       R"({"sounds": [1, 3]})", false},
      {"a pending change to a file no one wrote yet", nullptr,
       {{"set", {{"key", "k"}, {"value", "v"}}}}, nullptr, R"({"k": "v"})", false},
      {"a deleted key goes, another copy's new key stays", R"({"a": 1, "b": 2})",
       {{"delete", {{"key", "a"}}}}, R"({"a": 1, "b": 2, "c": 3})", R"({"b": 2, "c": 3})", false},
      {"cleared keys go, another copy's new key stays", R"({"a": 1})", {{"clear", Json::object()}},
       R"({"a": 1, "b": 2})", R"({"b": 2})", false},
      {"a change already saved is not written again", R"({"a": 1})",
       {{"set", {{"key", "a"}, {"value", 2}}}, {"save", Json::object()}}, R"({"a": 5})",
       R"({"a": 5})", true},
      {"a change after the last save is", R"({"a": 1})",
       {{"set", {{"key", "a"}, {"value", 2}}}, {"save", Json::object()},
        {"set", {{"key", "b"}, {"value", 3}}}},
       R"({"a": 5})", R"({"a": 5, "b": 3})", false},
      {"a reload forgets the unsaved change", R"({"a": 1})",
       {{"set", {{"key", "a"}, {"value", 2}}}, {"reload", Json::object()}}, R"({"a": 5})",
       R"({"a": 5})", true},
  };
  std::vector<fs::path> files;
  for (const auto& c : cases) {
    const fs::path f = dir / ("case-" + std::to_string(files.size()) + ".json");
    files.push_back(f);
    if (c.before) spit(f, c.before);
    const Json rid = ok("load", {{"path", f.filename().string()}});
    for (const auto& [op, args] : c.steps) {
      Json a = args;
      a["rid"] = rid;
      ok(op, a);
    }
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (cases[i].theirs) spit(files[i], cases[i].theirs);

  set->save_all();
  for (size_t i = 0; i < files.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(fs::exists(files[i])) << c.name;
    const std::string text = slurp(files[i]);
    EXPECT_EQ(parse(text), parse(c.after)) << c.name;
    if (c.untouched) {
      EXPECT_EQ(text, c.theirs ? c.theirs : c.before) << c.name;
    }
  }
}

TEST_F(Stores, AStoreWithoutAutoSaveIsWrittenAtExit) {
  const Json rid = ok("load", {{"path", "sub/changed.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  pump_for(300ms);
  EXPECT_FALSE(fs::exists(dir / "sub" / "changed.json")) << "saved though autoSave is off";
  set->save_all();
  EXPECT_EQ(slurp(dir / "sub" / "changed.json"), "{\n  \"k\": \"v\"\n}");
}

TEST_F(Stores, ADamagedFileIsKeptAsideAndTheStoreOpensEmpty) {
  spit(file(), "{\"sounds\": [{\"name\": \"Гу");
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  EXPECT_EQ(ok("length", {{"rid", rid}}), 0);
  ok("set", {{"rid", rid}, {"key", "settings"}, {"value", Json::object()}});
  ok("save", {{"rid", rid}});
  EXPECT_EQ(slurp(file()), "{\n  \"settings\": {}\n}");
  auto aside = files_starting("brimtala-store.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\"sounds\": [{\"name\": \"Гу");
}

TEST_F(Stores, CloseForgetsTheStoreButKeepsItsPendingChange) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  EXPECT_TRUE(set->close(rid.get<uint64_t>()));
  EXPECT_FALSE(set->close(rid.get<uint64_t>()));
  set->flush();
  EXPECT_EQ(slurp(file()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(err("get", {{"rid", rid}, {"key", "a"}}),
            "no store is open with resource id " + rid.dump());
  const Json again = ok("load", {{"path", "brimtala-store.json"}});
  EXPECT_NE(again, rid);
  EXPECT_EQ(ok("get", {{"rid", again}, {"key", "a"}}), parse("[1, true]"));
}

// The page is told "saved" only once the file's name is on the disk too.
TEST_F(Stores, ASaveWhoseFolderSyncFailsIsAnsweredWithTheError) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  const os::DiskCalls saved = os::disk_calls();
  os::disk_calls().sync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  auto r = set->call("save", {{"rid", rid}});
  os::disk_calls() = saved;
  ASSERT_FALSE(r.ok()) << "answered " << r.value().dump();
  EXPECT_EQ(r.error(), "failed to save " + file().string() + ": " + os::os_error_text(EIO));
}

}  // namespace
