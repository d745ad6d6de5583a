// The store's file (its text, its place, its reads and saves) and the page's operations on the
// stores, against the real file system; on Windows, also what that system does differently.
// clang-format off
#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/error.h"
#include "platform/plugins/store.h"
#include "platform/plugins/store_file.h"
#ifdef _WIN32
#include "platform/framework/core.h"
#include "platform/os/durable_win32.h"
#include "platform/os/utf16_win32.h"
#include "platform/os/uuid.h"
#include "platform/plugins/plugins.h"
#include "store_versions.h"
#else
#include "platform/framework/gtk/glib_dispatch.h"
#include "platform/os/durable_posix.h"
#endif

using namespace brimtala;
using namespace brimtala::plugins::store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parent folders, then writes the bytes unchanged, replacing whatever was
// there; binary mode means no newline translation on Windows.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

#ifdef _WIN32
// The event-loop thread's timers as the Win32 backend has them: SetTimer on this thread's
// message queue, fired when the queue is pumped (pump_until below).
class ThreadTimers final : public framework::MainThread {
 public:
  ThreadTimers() = default;
  // Not copyable: the timer callbacks live in one per-thread map, and a copy's destructor would
  // kill the original's timers.
  ThreadTimers(const ThreadTimers&) = delete;
  // Kills and forgets every pending timer on this thread, so none can fire after the object is
  // gone.
  ~ThreadTimers() override {
    for (const auto& [id, fn] : due()) ::KillTimer(nullptr, id);
    due().clear();
  }
  // Queued under the lock because other threads post here. The WM_NULL message only wakes a thread
  // waiting for messages; the work itself runs in run_posted, not in iterate.
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(fn));
    }
    ::PostThreadMessageW(thread_, WM_NULL, 0, 0);
  }
  uint64_t post_after(unsigned ms, std::function<void()> fn) override {
    // With no window, SetTimer makes a new id on this thread and calls fire when the queue is
    // pumped; that id is also the handle returned for cancel_post.
    const UINT_PTR id = ::SetTimer(nullptr, 0, ms, &ThreadTimers::fire);
    EXPECT_NE(id, 0u) << os::os_error_text(int(::GetLastError()));
    due()[id] = std::move(fn);
    return id;
  }
  void cancel_post(uint64_t id) override {
    // KillTimer runs only for a timer that is still pending, because fire has already killed and
    // erased the ones that ran.
    if (due().erase(UINT_PTR(id))) ::KillTimer(nullptr, UINT_PTR(id));
  }
  void evaluate(const std::string&) override {}
  // Runs what was posted from other threads.
  void run_posted() {
    // The queue is swapped out under the lock and run without it, so a job may post again; such
    // new work waits for the next call.
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }

 private:
  // A timer procedure gets no context, and the timers are this thread's alone.
  static std::map<UINT_PTR, std::function<void()>>& due() {
    // thread_local because SetTimer timers belong to the thread that set them, and fire receives
    // no object pointer.
    thread_local std::map<UINT_PTR, std::function<void()>> m;
    return m;
  }
  static void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);  // one-shot
    auto it = due().find(id);
    if (it == due().end()) return;
    // The callback is moved out and erased before it runs, so it may start or cancel timers
    // without invalidating the entry in use.
    auto fn = std::move(it->second);
    due().erase(it);
    fn();
  }
  // The thread that posts are delivered to, so the object must be made on the thread that pumps.
  const DWORD thread_ = ::GetCurrentThreadId();
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

// Handles this thread's messages (the timers above among them); false when there were none.
bool iterate() {
  MSG m;
  bool any = false;
  // Drains the whole queue before returning; WM_TIMER messages with no window reach
  // ThreadTimers::fire through DispatchMessageW.
  while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    ::DispatchMessageW(&m);
    any = true;
  }
  return any;
}
// Blocks for at most 1 ms and returns early when any message arrives.
void wait_a_little() { ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT); }
using TestLoop = ThreadTimers;
#else
// Makes one non-blocking pass over the default main context and returns whether any source was
// dispatched.
bool iterate() { return g_main_context_iteration(nullptr, FALSE); }
void wait_a_little() { std::this_thread::sleep_for(1ms); }
using TestLoop = framework::GlibDispatch;  // the main thread's timers, on the default main context
#endif

// Runs the event loop (where the automatic saves are timed) until `done` or timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  // If done() is already true, returns at once without pumping. Returns false only once the
  // deadline has passed with done() still false. Waits briefly between checks only when nothing
  // was handled.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!iterate()) wait_a_little();
  }
  return true;
}
void pump_for(std::chrono::milliseconds d) {
  // Runs the loop for the whole span; the condition is never true, so the result is always false
  // and is dropped.
  pump_until([] { return false; }, d);
}

// Each test gets a new, empty folder, which is removed with everything in it at the end.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A random v4 UUID in the name keeps runs that happen at the same time apart.
    dir = fs::temp_directory_path() / ("brimtala-store-test-" + os::new_uuid_v4());
    ASSERT_TRUE(fs::create_directory(dir));
#else
    // mkdtemp replaces the six X's with a unique name and creates the folder.
    char tmpl[] = "/tmp/brimtala-store-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
#endif
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (os::path_text(e.path().filename()).rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
  }
  fs::path dir;
};

Json parse(std::string_view s) { return Json::parse(s); }

// to_text's exact bytes: two-space indentation, top-level keys in the given order, nested object
// keys sorted by byte value, whole numbers with no fraction and other doubles in their shortest
// round-trip form.
TEST(StoreFileText, RecordsGiveTheseExactBytes) {
  struct Case {
    const char* name;
    Entries entries;
    std::string text;
  };
  // Byte order puts "A" (0x41) before "Z" (0x5A), then "a" (0x61) and "b", then "я", whose first
  // byte is 0xD1. Numbers: 1.0 and 100.0 print as 1 and 100, 0.1 + 0.2 as 0.30000000000000004 and
  // 1e21 as 1e+21; INT64_MIN is written as -9223372036854775807 - 1 because its positive part
  // overflows a long long literal. DEL, '/' and 'é' stay unescaped. Each byte of an ill-formed
  // sequence becomes its own U+FFFD, so the cut-off \xe2\x82 gives two.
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

// Doubles that are exact, such as 1.5 and 2.25, and texts holding backslashes come back equal
// after writing and parsing.
TEST(StoreFileText, WellFormedValuesReadBackEqual) {
  const Entries entries = {{"settings", parse(R"({"masterVolume": 0.37, "micGain": 1.5})")},
                           {"sounds", parse(R"([{"path": "C:\\x\\Ёж.wav", "v": [1, 2.25, null]}])")}};
  auto back = Json::parse(to_text(entries));
  for (const auto& [k, v] : entries) EXPECT_EQ(back.at(k), v) << k;
}

// resolve normalizes the name lexically ("./", doubled slashes, ".") against a base that need not
// exist. It refuses a name that lands outside the base or back on it (as "a/.." does), a name
// ending as a folder ("sub/", "."), and a nul byte. Every error repeats the name exactly as given.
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
  // The name with a nul is built with an explicit length of 3, so the byte is not cut off.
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

// On POSIX the data folder is XDG_DATA_HOME when that is set, non-empty and absolute; otherwise it
// is $HOME/.local/share. The identifier is appended in both cases.
TEST(StoreFilePath, DataFolderFollowsXdgDataHomeElseHome) {
#ifdef _WIN32
  GTEST_SKIP() << "XDG_DATA_HOME and HOME are POSIX places; on Windows: "
                  "WindowsStore.DataFolderIsTheRoamingApplicationDataFolderWithTheIdentifier";
#else
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied into strings at once, because setenv may invalidate the pointers getenv returned.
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
  // Puts both variables back as they were, unsetting those that had no value.
  if (old_xdg) setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  if (old_home) setenv("HOME", keep_home.c_str(), 1); else unsetenv("HOME");
#endif
}

using StoreFileRead = TempDir;

// A store file that is not one JSON object is renamed to "<name>.damaged-…" in the same folder
// with its bytes unchanged, which frees the name and leaves the store empty. Truncated text, other
// JSON values, an empty file and 2000 levels of nesting all count as damaged.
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
    // Every case reuses the same file name, so each read must have moved the previous file aside.
    spit(file, bytes);
    ReadOutcome r = read_file(file);
    EXPECT_TRUE(r.entries.empty());
    // blocked stays empty: a damaged file is not the same as a file that cannot be read.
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
  // The null value of "categories" is kept as an entry holding null, not dropped.
  EXPECT_EQ(r.entries[2].first, "categories");
  EXPECT_TRUE(r.entries[2].second.is_null());
  EXPECT_TRUE(r.kept_aside.empty());

  const fs::path folder = dir / "folder.json";
  fs::create_directories(folder / "inside");
  // A folder in the file's place reads as empty, a save onto it fails, and the folder's contents
  // are left alone.
  EXPECT_TRUE(read_file(folder).entries.empty());
  EXPECT_FALSE(write_whole(folder, "{}").ok());
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(files_starting("brimtala-store.json.damaged-").empty());
}

// A path whose open fails sets blocked to a text mentioning "cannot be read", keeps nothing aside
// and leaves the link itself in place.
TEST_F(StoreFileRead, AFileThatCannotBeReadStaysInPlaceAndIsNotSavedOver) {
#ifdef _WIN32
  GTEST_SKIP() << "a link to itself needs POSIX links; on Windows: "
                  "WindowsStoreFile.AFileHeldWithoutSharingStaysInPlaceAndIsNotSavedOver";
#else
  // A link to itself fails to open whoever runs the test (root reads past permissions).
  const fs::path file = dir / "brimtala-store.json";
  fs::create_symlink(file.filename(), file);
  ReadOutcome r = read_file(file);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_NE(r.blocked.find("cannot be read"), std::string::npos) << r.blocked;
  EXPECT_TRUE(r.kept_aside.empty());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(files_starting("brimtala-store.json.damaged-").empty());
#endif
}

using StoreFileWrite = TempDir;

// write_whole creates the missing a/b folders, keeps the 0600 mode the earlier file had after
// replacing it, and leaves nothing but the target in its folder.
TEST_F(StoreFileWrite, ASaveCreatesFoldersKeepsPermissionsAndLeavesNoTemporaryFile) {
  const fs::path file = dir / "a" / "b" / "store.json";
  ASSERT_TRUE(write_whole(file, "{}").ok());
  EXPECT_EQ(slurp(file), "{}");
#ifndef _WIN32
  ::chmod(file.c_str(), 0600);
#endif
  ASSERT_TRUE(write_whole(file, "{\n  \"k\": 1\n}").ok());
  EXPECT_EQ(slurp(file), "{\n  \"k\": 1\n}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  size_t n = 0;
  // Counts every entry other than the file, so a leftover temporary makes n non-zero.
  for (const auto& e : fs::directory_iterator(file.parent_path())) n += e.path() != file;
  EXPECT_EQ(n, 0u);
}

TEST_F(StoreFileWrite, AKilledSaveLeavesTheOldOrTheNewFileWhole) {
#ifdef _WIN32
  GTEST_SKIP()
      << "fork is POSIX; on Windows: WindowsStoreFile.ATerminatedSaveLeavesTheOldOrTheNewFileWhole";
#else
  const fs::path file = dir / "brimtala-store.json";
  // Big enough that a kill often lands inside a write.
  auto big = [](char fill) {
    // 2000 keys of 1000 characters each make a text of more than two megabytes.
    Entries e;
    for (int i = 0; i < 2000; ++i) {
      std::string key(1, 'k');  // appended: GCC 12 at -O3 warns (-Wrestrict) about "k" + …
      key += std::to_string(i);
      e.emplace_back(std::move(key), Json(std::string(1000, fill)));
    }
    return to_text(e);
  };
  const std::string a = big('a'), b = big('b');
  ASSERT_TRUE(write_whole(file, a).ok());
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A failed save exits with 3, which the WIFSIGNALED check below reports as the child
      // stopping by itself.
      for (unsigned i = 0;; ++i)
        if (!write_whole(file, i % 2 ? a : b).ok()) _exit(3);
    }
    // The wait grows by 7 ms each round, from 5 ms to 82 ms at round 11, so the kills land at
    // different points of the save cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the file is read, so its writes have stopped.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;
    const std::string now = slurp(file);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": a file of " << now.size()
                                      << " bytes that is neither version";
  }
  // The dead children's temporary files go at the next read.
  (void)read_file(file);
  EXPECT_EQ(files_starting(".brimtala-store.json.tmp-").size(), 0u);
#endif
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
      // min_element keeps the first of several equal deadlines, which has the lowest id, so timers
      // due at the same time fire in the order they were started.
      auto first = std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
      });
      if (first == due_.end() || first->second.first > until) break;
      // The clock is set to the timer's own deadline before its callback runs, so a timer started
      // from inside the callback counts from that moment.
      now_ = first->second.first;
      // Moved out and erased before the call, so the callback may start or cancel timers.
      auto fn = std::move(first->second.second);
      due_.erase(first);
      fn();
    }
    now_ = until;
  }

 private:
  // Maps each id to its deadline and callback.
  std::map<uint64_t, std::pair<uint64_t, std::function<void()>>> due_;
  uint64_t now_ = 0, next_ = 1;
};

// Each test gets a StoreSet rooted in its temporary folder and timed by the real event loop
// through main_thread_timers; tests that need hand-driven time replace set.
class Stores : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    set = std::make_unique<StoreSet>(dir, main_thread_timers(loop));
  }
  void TearDown() override {
    // The set is released before its folder is removed.
    set.reset();
    TempDir::TearDown();
  }
  // ok records a failure and returns null Json when a call is refused; err returns "" when a call
  // unexpectedly succeeds.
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
  // loop is declared before set, so it outlives the set when the fixture is destroyed.
  TestLoop loop;
  std::unique_ptr<StoreSet> set;
  fs::path file() const { return dir / "brimtala-store.json"; }
};

// load opens a store once per resolved file and answers with its resource id. get_store only looks
// a store up and answers null for a file that is not open. Each later step must answer exactly as
// listed.
TEST_F(Stores, PageOperationsAnswerAsThePageExpects) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  ASSERT_TRUE(rid.is_number_unsigned());
  // "./brimtala-store.json" resolves to the same file, so the same id comes back.
  EXPECT_EQ(ok("load", {{"path", "./brimtala-store.json"}}), rid) << "same file, same store";
  EXPECT_EQ(ok("get_store", {{"path", "brimtala-store.json"}}), rid);
  EXPECT_EQ(ok("get_store", {{"path", "other.json"}}), Json(nullptr));

  struct Step {
    const char* op;
    Json args;
    Json answer;
  };
  // get answers [value, found], so a key set with no value reads as [null, true] and a missing key
  // as [null, false]. keys, values and entries keep insertion order, replacing a value keeps the
  // key's place, and delete answers whether the key was there.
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
    // Each step's args get the store's rid added.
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
  // Arguments that are not an object are refused before any operation looks at them.
  EXPECT_EQ(set->call("get", Json::array()).error(),
            "invalid args: the arguments must be an object");
  // Nothing was created outside the folder, nor inside it for the refused loads.
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

// Defaults start the store, and the file's values override them key by key (b: 20 over 2) with its
// extra keys following (c). reset goes back to the defaults alone, dropping c.
TEST_F(Stores, DefaultsAreTheStartAndWhatResetRestores) {
  spit(file(), R"({"b": 20, "c": 3})");
  const Json rid = ok("load", {{"path", "brimtala-store.json"},
                               {"options", {{"defaults", {{"a", 1}, {"b", 2}}}}}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}),
            parse(R"([["a", 1], ["b", 20], ["c", 3]])"));  // the file over the defaults
  ok("reset", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}), parse(R"([["a", 1], ["b", 2]])"));
}

// The automatic save is timed on the event loop, so nothing is on disk until the loop runs;
// pump_until waits up to 10 s for it.
TEST_F(Stores, ASetIsSavedByItselfShortlyAfter) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}});
  ok("set", {{"rid", rid}, {"key", "settings"}, {"value", {{"onboarded", true}}}});
  EXPECT_FALSE(fs::exists(file())) << "saved before the event loop ran";
  ASSERT_TRUE(pump_until([&] { return fs::exists(file()); }));
  EXPECT_EQ(slurp(file()), "{\n  \"settings\": {\n    \"onboarded\": true\n  }\n}");
}

// With autoSave at 1500, a change at 0 and another at 750 move the deadline to 2250. At 2249 (750
// + 1499) nothing is written, and one more millisecond writes the second value.
TEST_F(Stores, AFurtherChangeRestartsTheWait) {
  auto timers = std::make_unique<ManualTimers>();
  ManualTimers& clock = *timers;
  // The set is replaced by one whose timers move only when advance is called.
  set = std::make_unique<StoreSet>(dir, std::move(timers));
  const Json rid = ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", 1500}}}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  clock.advance(750);
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 2}});
  clock.advance(1499);  // the first change's wait is long over, the second's is not
  // flush comes before each check of the disk, so the outcome does not hinge on whether a save
  // already begun had time to finish.
  set->flush();
  EXPECT_FALSE(fs::exists(file())) << "the first change's wait was not restarted";
  clock.advance(1);
  set->flush();
  EXPECT_EQ(slurp(file()), "{\n  \"a\": 2\n}");
}

// With autoSave off, fifty explicit saves each answer through their callback. The file ends up
// holding the fiftieth value, which shows the writes kept the order they were asked in.
TEST_F(Stores, SavesAreWrittenOffTheCallingThreadAndInTheOrderAsked) {
  const Json rid = ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}});
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> writers;
  // The callbacks run on other threads, so writers is guarded.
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
  // Every answer must come from a thread other than the caller's.
  for (auto id : writers) EXPECT_NE(id, caller);
}

// An explicit save writes at once and drops the pending automatic save, so another program's later
// write survives 400 ms of pumping; reload then reads that write.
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

// When the file is written from outside while this copy runs ("another copy" below), the exit
// save writes only what this store changed since it read or last wrote the file, over what the
// file holds then. The delayed saves make no such merge (the test's timers never fire).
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
  // E.g. in the deleted-key case, a goes because this store deleted it, while c, which the other
  // copy added, stays.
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
  // Every store is loaded and changed first, each on its own file named by its index, so all are
  // open when the other copies write.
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
  // The other copies write after every load and step and before the exit save.
  for (size_t i = 0; i < files.size(); ++i)
    if (cases[i].theirs) spit(files[i], cases[i].theirs);

  // save_all is the exit save, done once for all stores together.
  set->save_all();
  for (size_t i = 0; i < files.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(fs::exists(files[i])) << c.name;
    const std::string text = slurp(files[i]);
    // Compared as JSON, because the exit save formats whatever it writes.
    EXPECT_EQ(parse(text), parse(c.after)) << c.name;
    if (c.untouched) {
      // For an untouched file the bytes must match what was last put there: the other copy's text,
      // or else the text at load.
      EXPECT_EQ(text, c.theirs ? c.theirs : c.before) << c.name;
    }
  }
}

// With autoSave false, 300 ms of pumping writes nothing, yet save_all at exit writes the change
// and creates the sub folder.
TEST_F(Stores, AStoreWithoutAutoSaveIsWrittenAtExit) {
  const Json rid = ok("load", {{"path", "sub/changed.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  pump_for(300ms);
  EXPECT_FALSE(fs::exists(dir / "sub" / "changed.json")) << "saved though autoSave is off";
  set->save_all();
  EXPECT_EQ(slurp(dir / "sub" / "changed.json"), "{\n  \"k\": \"v\"\n}");
}

// A damaged file opens as an empty store. Its bytes stay in exactly one damaged- copy, and the
// next save writes a fresh file in its place.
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

// close answers true only for an open store, and the pending change is still written by flush. The
// old id is refused afterwards, and loading again gives a new id that sees the saved value.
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
#ifdef _WIN32
  GTEST_SKIP() << "Windows syncs no folder (its rename is write-through); on Windows: "
                  "WindowsStores.AFailedSaveIsAnsweredWithTheErrorAndTheOldFileStays";
#else
  const Json rid = ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  // sync is replaced by one that fails with EIO on folders only, so the file's own sync passes and
  // the folder's sync fails.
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
  // Restored right after the call and before the asserts, so a failing check cannot leave the hook
  // in place for later tests.
  os::disk_calls() = saved;
  ASSERT_FALSE(r.ok()) << "answered " << r.value().dump();
  EXPECT_EQ(r.error(), "failed to save " + file().string() + ": " + os::os_error_text(EIO));
#endif
}

#ifdef _WIN32
// ---- what Windows does differently

std::wstring known_roaming_folder() {
  // SHGetKnownFolderPath allocates the text, which is freed with CoTaskMemFree even if it is null;
  // a failure gives an empty path.
  wchar_t* folder = nullptr;
  EXPECT_EQ(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder), S_OK);
  std::wstring out = folder ? folder : L"";
  ::CoTaskMemFree(folder);
  return out;
}

// The Unix name Wine gives a Windows path; empty when not under Wine.
std::string unix_name_under_wine(const fs::path& p) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  // wine_get_unix_file_name is exported only by Wine's kernel32, so on Windows GetProcAddress
  // gives null and the name is empty. The text it returns is freed from the process heap.
  auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* name = to_unix(p.c_str());
  std::string out = name ? name : "";
  if (name) ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// On Windows data_dir is the roaming application data folder plus the identifier. Under Wine with
// WINEPREFIX set, its Unix name must begin with the prefix and a slash.
TEST(WindowsStore, DataFolderIsTheRoamingApplicationDataFolderWithTheIdentifier) {
  auto r = data_dir("studio.olvren.brimtala");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), fs::path(known_roaming_folder()) / L"studio.olvren.brimtala");
  // Under Wine the folder must be the run's own prefix, never the real user's.
  const std::string unix_name = unix_name_under_wine(r.value());
  wchar_t prefix[MAX_PATH] = {};
  // rfind(…, 0) == 0 is a starts-with test.
  if (!unix_name.empty() && ::GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH) > 0) {
    EXPECT_EQ(unix_name.rfind(os::to_utf8(prefix) + "/", 0), 0u) << unix_name;
  }
}

// Both separators split names, and drive, root, UNC and ".." forms leave the folder. Characters
// and endings Windows cannot store are refused. A part counts as a device when its text up to the
// first dot is a device name, in any case, so "aux.tar.gz" and the folder "con.d" are refused
// while "console.json", "confetti" and "com0.json" resolve.
TEST(WindowsStore, PageNamesThatLeaveTheFolderOrThatWindowsCannotHoldAreRefused) {
  const fs::path base = L"C:\\users\\me\\AppData\\Roaming\\studio.olvren.brimtala";
  const std::pair<std::string, fs::path> good[] = {
      {"sub\\x.json", base / L"sub" / L"x.json"},
      {"sub/x.json", base / L"sub" / L"x.json"},
      {"Звуки/библиотека.json", base / L"Звуки" / L"библиотека.json"},
      {"confetti/x.json", base / L"confetti" / L"x.json"},
      {"console.json", base / L"console.json"},
      {"com0.json", base / L"com0.json"},
  };
  for (const auto& [name, path] : good) {
    auto r = resolve(base, name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r.value(), path) << name;
  }
  const std::string outside = "it must name a file inside the application's data folder";
  const std::pair<std::string, std::string> bad[] = {
      {"C:x.json", outside},
      {"C:\\x.json", outside},
      {"\\x.json", outside},
      {"/x.json", outside},
      {"\\\\server\\share\\x.json", outside},
      {"..\\x.json", outside},
      {"a\\..\\..\\x.json", outside},
      {"ab:stream.json", "Windows does not allow ':' in a file name"},
      {"x?.json", "Windows does not allow '?' in a file name"},
      {"x*.json", "Windows does not allow '*' in a file name"},
      {"a\"b.json", "Windows does not allow '\"' in a file name"},
      {"a<b>.json", "Windows does not allow '<' in a file name"},
      {"a|b.json", "Windows does not allow '|' in a file name"},
      {"tab\there.json", "Windows does not allow control characters in a file name"},
      {"x.json.", "Windows does not allow a file name ending in a dot or a space"},
      {"x.json ", "Windows does not allow a file name ending in a dot or a space"},
      {"nul", "'nul' names a device on Windows"},
      {"NUL.json", "'NUL.json' names a device on Windows"},
      {"sub/Com1.txt", "'Com1.txt' names a device on Windows"},
      {"lpt9", "'lpt9' names a device on Windows"},
      {"prn/x.json", "'prn' names a device on Windows"},
      {"con.d/x.json", "'con.d' names a device on Windows"},
      {"aux.tar.gz", "'aux.tar.gz' names a device on Windows"},
  };
  for (const auto& [name, why] : bad) {
    auto r = resolve(base, name);
    ASSERT_FALSE(r.ok()) << name << " resolved to " << os::path_text(r.value());
    EXPECT_EQ(r.error(), "invalid store path '" + name + "': " + why);
  }
}

using WindowsStoreFile = TempDir;

TEST_F(WindowsStoreFile, AFileHeldWithoutSharingStaysInPlaceAndIsNotSavedOver) {
  const fs::path file = dir / "brimtala-store.json";
  spit(file, R"({"sounds": [1]})");
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ReadOutcome r = read_file(file);
  ::CloseHandle(held);
  // The handle was closed right after the read, so the checks and TearDown can open the file.
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.blocked, "the store file " + os::path_text(file) + " cannot be read (" +
                           os::os_error_text(ERROR_SHARING_VIOLATION) + "); it is not overwritten");
  EXPECT_TRUE(r.kept_aside.empty());
  EXPECT_EQ(slurp(file), R"({"sounds": [1]})");
  EXPECT_TRUE(files_starting("brimtala-store.json.damaged-").empty());
}

// Another process saving in a loop (store_save_loop.exe, beside this program) is ended at some
// moment: what is left is one of the two versions, whole, and its temporary goes at the next read.
TEST_F(WindowsStoreFile, ATerminatedSaveLeavesTheOldOrTheNewFileWhole) {
  // A Cyrillic name puts wide characters into the target's name and its temporaries' names.
  const fs::path file = dir / L"библиотека.json";
  const std::string a = large_store_text('a'), b = large_store_text('b');
  ASSERT_TRUE(write_whole(file, a).ok());
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // store_save_loop.exe is looked for in the folder of this test program.
  const fs::path saver = fs::path(self).parent_path() / L"store_save_loop.exe";
  ASSERT_TRUE(fs::exists(saver)) << os::path_text(saver);
  for (int round = 0; round < 4; ++round) {
    // Both paths are quoted so spaces survive; CreateProcessW may write into the command buffer,
    // which is why command.data() is passed.
    std::wstring command = L"\"" + saver.native() + L"\" \"" + file.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(saver.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &si, &pi))
        << os::os_error_text(int(::GetLastError()));
    // Ended once it has saved at least once (its first save writes the other version).
    const bool saving = pump_until([&] { return slurp(file) != a; }, 30s);
    ::Sleep(DWORD(3 * round));  // where in its next save the end lands
    ::TerminateProcess(pi.hProcess, 9);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    // 9 is the code given to TerminateProcess; store_save_loop itself only returns 2, on bad
    // arguments, so 9 shows it was ended from here.
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Its first save writes b (i is 0), so saving turns true once any save has landed; the round's
    // sleep of 0 to 9 ms moves where termination hits the next save.
    ASSERT_TRUE(saving) << "the saving process never saved";
    ASSERT_EQ(code, 9u) << "the saving process stopped by itself";
    const std::string now = slurp(file);
    ASSERT_TRUE(now == a || now == b)
        << "round " << round << ": a file of " << now.size() << " bytes that is neither version";
    // a is written back so the next round's wait again needs a fresh save.
    ASSERT_TRUE(write_whole(file, a).ok());
  }
  (void)read_file(file);
  EXPECT_EQ(files_starting(os::path_text(L".библиотека.json.tmp-")).size(), 0u);
}

class WindowsStores : public Stores {};

// The StoreSet is rooted in a folder that does not exist yet. The save creates "Данные" and
// "Звуки", writes the Cyrillic key and value as UTF-8, and leaves exactly one entry with the name
// asked for.
TEST_F(WindowsStores, CyrillicNamesRoundTripThroughTheStoreAndTheFolder) {
  const fs::path folder = dir / L"Данные";
  set = std::make_unique<StoreSet>(folder, main_thread_timers(loop));
  const Json rid =
      ok("load", {{"path", "Звуки/библиотека.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "имя"}, {"value", "Гудок"}});
  ok("save", {{"rid", rid}});
  const fs::path file = folder / L"Звуки" / L"библиотека.json";
  EXPECT_EQ(slurp(file), "{\n  \"имя\": \"Гудок\"\n}");
  std::vector<std::wstring> listed;
  for (const auto& e : fs::directory_iterator(folder / L"Звуки"))
    listed.push_back(e.path().filename().native());
  EXPECT_EQ(listed, std::vector<std::wstring>{L"библиотека.json"});

  // A later run reads it back, and a damaged copy is kept aside under the same Cyrillic name.
  set = std::make_unique<StoreSet>(folder, main_thread_timers(loop));
  // A second set reads the file as a later run would.
  const Json again = ok("load", {{"path", "Звуки/библиотека.json"}});
  EXPECT_EQ(ok("get", {{"rid", again}, {"key", "имя"}}), parse(R"(["Гудок", true])"));
  spit(folder / L"Звуки" / L"испорчен.json", "{\"имя\": \"Гу");
  const Json damaged = ok("load", {{"path", "Звуки/испорчен.json"}});
  EXPECT_EQ(ok("length", {{"rid", damaged}}), 0);
  // Copies are counted by their wide prefix, so the aside copy's name must keep the Cyrillic base
  // name.
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(folder / L"Звуки"))
    if (e.path().filename().native().starts_with(L"испорчен.json.damaged-")) {
      ++aside;
      EXPECT_EQ(slurp(e.path()), "{\"имя\": \"Гу");
    }
  EXPECT_EQ(aside, 1u);
}

// A failed save answers with the error and leaves the last good file in place, both when the flush
// of the new file fails and when another handle blocks the replacement. A third save, after that
// handle is closed, writes the change.
TEST_F(WindowsStores, AFailedSaveIsAnsweredWithTheErrorAndTheOldFileStays) {
  const Json rid =
      ok("load", {{"path", "brimtala-store.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  ok("save", {{"rid", rid}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", 2}});
  const std::string before = "{\n  \"a\": 1\n}";
  const std::string what = "failed to save " + os::path_text(file()) + ": ";

  // The new file's flush fails: the rename never happens.
  const os::DiskCalls saved = os::disk_calls();
  // Only flush is replaced; it fails with ERROR_WRITE_FAULT, and the calls are restored before the
  // asserts.
  os::disk_calls().flush = [](HANDLE) -> BOOL {
    ::SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  };
  auto r = set->call("save", {{"rid", rid}});
  os::disk_calls() = saved;
  ASSERT_FALSE(r.ok()) << "answered " << r.value().dump();
  EXPECT_EQ(r.error(), what + os::os_error_text(ERROR_WRITE_FAULT));
  EXPECT_EQ(slurp(file()), before);

  // Another program holds the file open without letting it be replaced.
  HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The handle shares reading and writing but not deletion, so the file cannot be replaced and the
  // save fails with ERROR_ACCESS_DENIED.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  r = set->call("save", {{"rid", rid}});
  ::CloseHandle(held);
  ASSERT_FALSE(r.ok()) << "answered " << r.value().dump();
  EXPECT_EQ(r.error(), what + os::os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(slurp(file()), before);
  // After the refused replacement only the store file is in the folder: the save's temporary did
  // not stay.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"brimtala-store.json"});

  // Once it is let go, the change is written.
  ASSERT_TRUE(set->call("save", {{"rid", rid}}).ok());
  EXPECT_EQ(slurp(file()), "{\n  \"a\": 2\n}");
}

// The plugin as main registers it: its files go to the roaming folder / the identifier.
TEST(WindowsStorePlugin, FilesGoToTheRoamingFolderUnderTheConfiguredIdentifier) {
  framework::AppConfig config;
  // A random suffix on the identifier gives each run its own roaming folder, which is removed at
  // the end.
  config.identifier = "studio.olvren.brimtala-test-" + os::new_uuid_v4();
  const fs::path folder = fs::path(known_roaming_folder()) / os::path_of_text(config.identifier);
  std::vector<std::unique_ptr<framework::Plugin>> list;
  list.push_back(plugins::make_store_plugin());
  framework::Plugin* store = list.back().get();
  auto core =
      std::make_shared<framework::AppCore>(std::move(config), std::move(list), nullptr, nullptr);
  auto main = std::make_unique<ThreadTimers>();
  ThreadTimers* loop = main.get();
  core->attach(std::move(main));
  ASSERT_TRUE(core->initialize_plugins().ok());

  // Each page call goes through the plugin with a responder that may be answered on another
  // thread. The answer is posted to the loop and stored only when run_posted runs it on this
  // thread, which pump_until repeats until the answer appears.
  auto call = [&](const std::string& op, Json args) {
    std::optional<Result<Json>> answer;
    framework::Invoke invoke{"plugin:store|" + op, std::move(args),
                             framework::Responder([&](Result<Json> r) {
                               // answer is captured by reference and written only on this thread,
                               // inside run_posted.
                               loop->post([&answer, r = std::move(r)] { answer = r; });
                             }),
                             "main", true};
    store->handle(op, invoke, core->handle());
    EXPECT_TRUE(pump_until([&] {
      loop->run_posted();
      return answer.has_value();
    }));
    EXPECT_TRUE(answer && answer->ok()) << op << ": " << (answer ? answer->error() : "no answer");
    return answer && answer->ok() ? answer->value() : Json();
  };
  const Json rid = call("load", {{"path", "brimtala-store.json"}});
  call("set", {{"rid", rid}, {"key", "settings"}, {"value", {{"onboarded", true}}}});
  // The automatic save, timed on the loop.
  EXPECT_TRUE(pump_until([&] { return fs::exists(folder / L"brimtala-store.json"); }));
  // This second change is not waited for, so it must be written by exit_plugins.
  call("set", {{"rid", rid}, {"key", "sounds"}, {"value", Json::array()}});
  core->exit_plugins();  // the exit save
  EXPECT_EQ(slurp(folder / L"brimtala-store.json"),
            "{\n  \"settings\": {\n    \"onboarded\": true\n  },\n  \"sounds\": []\n}");
  // The core is released before its folder is removed; remove_all with an error_code reports
  // failures there instead of throwing.
  core.reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
}
#endif

}  // namespace
