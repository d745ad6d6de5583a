// The Windows side of platform/os against the real system calls: threads, error texts and the
// standard-error line, the data folder, whole-file saves and renames, read-only opens.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/durable.h"
#include "platform/os/durable_win32.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/thread.h"
#include "platform/os/utf16_win32.h"

namespace brimtala::os {
namespace {
namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed afterwards; its name is not ASCII.
class TempFolder : public ::testing::Test {
 protected:
  // The process id keeps concurrent runs apart and the Cyrillic part sends paths through the
  // UTF-16 conversion; remove_all first clears anything an earlier run left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fs::path(u8"brimtala-тест-" + std::u8string(reinterpret_cast<const char8_t*>(
                                             std::to_string(::GetCurrentProcessId()).c_str())));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Sorted because directory order is unspecified, so expected lists below can be written in
  // order.
  std::vector<std::wstring> names() const {
    std::vector<std::wstring> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// Expected error texts carry paths in UTF-8, so wide paths are converted the same way.
std::string utf8(const fs::path& p) { return to_utf8(p.native()); }

TEST(Win32Text, Utf8AndUtf16RoundTripAndBadBytesAreReplaced) {
  // Three- and four-byte UTF-8 sequences; the emoji becomes a surrogate pair in UTF-16 and must
  // come back unchanged.
  const std::string text = "Звук ♪ \xF0\x9F\x94\x8A tile";  // Cyrillic, BMP symbol, an emoji
  const std::wstring wide = to_utf16(text);
  EXPECT_EQ(wide, L"Звук ♪ \U0001F50A tile");
  EXPECT_EQ(to_utf8(wide), text);
  // A lone 0xFF is not valid UTF-8 and turns into U+FFFD rather than failing the conversion.
  EXPECT_EQ(to_utf16("a\xFFz"), L"a\uFFFDz");
  EXPECT_EQ(to_utf16(""), L"");
}

TEST(Win32Threads, StackAndNameAreTheOnesAskedFor) {
  ULONG_PTR low = 0, high = 0;
  std::string name;
  Status s = run_on_thread({kConfigThreadStack, "brimtala-config", false}, [&] {
    ::GetCurrentThreadStackLimits(&low, &high);
    name = this_thread_name();
  });
  // low, high and name are read only after run_on_thread returns, so the test relies on it having
  // waited for the body.
  ASSERT_TRUE(s.ok()) << s.error();
  // At least the size asked for; the reservation may be rounded up.
  EXPECT_GE(high - low, kConfigThreadStack);
  EXPECT_EQ(name, "brimtala-config");

  // Longer than 15 bytes: unnamed, as on Linux.
  s = run_on_thread({kWorkerThreadStack, "brimtala-sixteen", false}, [&] { name = this_thread_name(); });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(name, "<unnamed>");
}

TEST(Win32Threads, DetachedWorkerRunsUnjoined) {
  std::promise<std::string> seen;
  // The promise is the only link back: the thread is never joined, and the test waits at most ten
  // seconds for its name.
  auto started = start_thread({kWorkerThreadStack, "engine", true},
                              [&seen] { seen.set_value(this_thread_name()); });
  ASSERT_TRUE(started.ok()) << started.error();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "engine");
}

TEST(Win32Threads, AnImpossibleStackComesBackAsTheSystemError) {
  std::atomic<bool> ran{false};
  // More address space than a 64-bit process has.
  Status s = run_on_thread({size_t(1) << 62, "", false}, [&] { ran = true; });
  ASSERT_FALSE(s.ok());
  // The failed thread creation comes back as the out-of-memory text, and the body never runs.
  EXPECT_EQ(s.error(), os_error_text(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(ran);
}

TEST(Win32Errors, TextsAreTheSystemsOneLineWithTheCode) {
  // Each known code must give one line that ends in the code in brackets and does not fall back to
  // the unknown-code wording.
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS}) {
    const std::string t = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(t.size(), suffix.size()) << t;
    EXPECT_EQ(t.substr(t.size() - suffix.size()), suffix);
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << t;
    EXPECT_NE(t.rfind("Unknown error", 0), 0u) << t;
  }
  // 0x2000beef is 536870912 + 48879 = 536919791; an unknown code keeps its decimal number after
  // the fallback wording.
  EXPECT_EQ(os_error_text(0x2000beef), "Unknown error (os error 536919791)");
}

TEST_F(TempFolder, ErrorLinesFromManyThreadsStayWholeAndUtf8) {
  const fs::path log = dir_ / "stderr.txt";
  HANDLE file = ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Standard error points at the log file while the writers run and is restored before the handle
  // is closed.
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  const std::string line(200, 'x');
  std::vector<std::thread> writers;
  // 4 threads × 50 lines = 200 lines of over 200 bytes each; a line split by another thread's
  // write would fail the pattern.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) write_error_line("поток " + std::to_string(t) + " " + line);
    });
  for (auto& w : writers) w.join();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(file);

  std::istringstream in(read(log));
  int lines = 0;
  // The pattern is UTF-8 like the source literal, so a line written in another encoding would not
  // match.
  const std::regex whole("поток [0-3] x{200}");
  for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_EQ(lines, 200);
}

TEST(Win32DataFolder, IsTheRoamingApplicationDataFolder) {
  auto dir = user_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_TRUE(dir.value().is_absolute());
  EXPECT_EQ(file_kind(dir.value()), FileKind::folder);
  // Only the last two names are checked, AppData then Roaming, since the user part of the path
  // varies.
  EXPECT_EQ(dir.value().filename(), fs::path(L"Roaming"));
  EXPECT_EQ(dir.value().parent_path().filename(), fs::path(L"AppData"));
}

TEST_F(TempFolder, SaveCreatesFoldersReplacesWholeAndLeavesNoTemporary) {
  // папка does not exist yet, so the first save has to create it.
  const fs::path file = dir_ / L"папка" / L"library.json";
  ASSERT_TRUE(write_whole(file, "first").ok());
  EXPECT_EQ(read(file), "first");
  // Three megabytes, then empty: each save must leave exactly the new bytes, with nothing of the
  // longer old content.
  const std::string big(3'000'000, 'b');
  ASSERT_TRUE(write_whole(file, big).ok());
  EXPECT_EQ(read(file), big);
  ASSERT_TRUE(write_whole(file, "").ok());
  EXPECT_EQ(read(file), "");
  // The single entry is the file itself, so no temporary stayed behind.
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path().filename(), file.filename());
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TempFolder, FailedSavesKeepTheOldFileAndLeaveNoTemporary) {
  // A folder in the way.
  const fs::path folder = dir_ / "taken";
  fs::create_directories(folder);
  // Only the prefix is checked; the system text for a folder in the way is not pinned down here.
  Status s = write_whole(folder, "{}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("failed to save " + utf8(folder) + ": ", 0), 0u) << s.error();

  // A file where a folder of the path should be.
  put(dir_ / "plain", "x");
  s = write_whole(dir_ / "plain" / "library.json", "{}");
  ASSERT_FALSE(s.ok());
  // A file standing where a folder should be gives ERROR_DIRECTORY, and that file keeps its
  // content.
  EXPECT_EQ(s.error(), "failed to save " + utf8(dir_ / "plain" / "library.json") + ": " +
                           os_error_text(ERROR_DIRECTORY));
  EXPECT_EQ(read(dir_ / "plain"), "x");

  // A file another handle holds open without letting it be replaced.
  const fs::path file = dir_ / "library.json";
  put(file, "old");
  // Opened without delete sharing, which the test expects to block the replace; the handle is
  // closed before the asserts so TearDown can remove the folder.
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  s = write_whole(file, "new");
  ::CloseHandle(held);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "failed to save " + utf8(file) + ": " + os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read(file), "old");
  // The sorted names show no temporary left by any of the three failures.
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"library.json", L"plain", L"taken"}));
}

// The calls write_whole's promise rests on, seen from inside: which file each gets, in which
// order, with which flags, and what a failure of each leaves.
std::vector<std::wstring> g_calls;
std::wstring g_failing;  // the call to fail, with ERROR_WRITE_FAULT

// A call fails when it starts with g_failing, so "flush" matches "flush <name>"; an empty
// g_failing fails nothing.
bool fails(const std::wstring& call) {
  g_calls.push_back(call);
  if (g_failing.empty() || call.rfind(g_failing, 0) != 0) return false;
  ::SetLastError(ERROR_WRITE_FAULT);
  return true;
}
// The handle's final path cut to its file name, so recorded calls do not depend on the temporary
// folder's location.
std::wstring name_of(HANDLE h) {
  wchar_t buf[MAX_PATH] = {};
  const DWORD n = ::GetFinalPathNameByHandleW(h, buf, MAX_PATH, FILE_NAME_NORMALIZED);
  return fs::path(std::wstring(buf, n)).filename().native();
}
BOOL WINAPI recorded_flush(HANDLE h) {
  return fails(L"flush " + name_of(h)) ? FALSE : ::FlushFileBuffers(h);
}
// Recorded as move, source name, target name and the flags in decimal.
BOOL WINAPI recorded_move(const wchar_t* from, const wchar_t* to, DWORD flags) {
  const std::wstring call = L"move " + fs::path(from).filename().native() + L" " +
                            fs::path(to).filename().native() + L" " + std::to_wstring(flags);
  return fails(call) ? FALSE : ::MoveFileExW(from, to, flags);
}

TEST_F(TempFolder, SaveFlushesTheTemporaryThenRenamesItOverWithReplaceAndWriteThrough) {
  const fs::path file = dir_ / L"библиотека.json";
  struct Recorded {
    DiskCalls saved = disk_calls();
    // The hooks are put back when this object is destroyed, even when an ASSERT returns early.
    Recorded() { disk_calls() = {recorded_flush, recorded_move}; }
    ~Recorded() { disk_calls() = saved; }
  } recorded;
  // A temporary is a dot, the file name, .tmp-, the process id and a dash; what follows is not
  // fixed, so only this prefix is compared.
  const std::wstring temp =
      L".библиотека.json.tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  const std::wstring flags = std::to_wstring(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  // A failed flush stops before the move; a failed move keeps the old content; in both the
  // temporary must be gone afterwards.
  struct Case {
    std::wstring failing;  // none when empty
    size_t calls;
    std::string content_after;
  } cases[] = {
      {L"", 2, "new"},
      {L"flush", 1, "old"},
      {L"move", 2, "old"},
  };
  for (const auto& c : cases) {
    put(file, "old");
    g_calls.clear();
    g_failing = c.failing;
    Status s = write_whole(file, "new");
    ASSERT_EQ(g_calls.size(), c.calls) << to_utf8(c.failing);
    // Both calls concern one temporary beside the file, of this process.
    EXPECT_EQ(g_calls[0].rfind(L"flush " + temp, 0), 0u) << to_utf8(g_calls[0]);
    // Drops the six characters of "flush " to keep the temporary's own name.
    const std::wstring temp_name = g_calls[0].substr(6);
    // A move follows only when the flush succeeded, and it must carry both replace and
    // write-through.
    if (c.calls > 1) {
      EXPECT_EQ(g_calls[1], L"move " + temp_name + L" библиотека.json " + flags);
    }
    if (c.failing.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else if (s.ok()) {
      ADD_FAILURE() << "a save whose " << to_utf8(c.failing) << " failed was answered done";
    } else {
      EXPECT_EQ(s.error(),
                "failed to save " + path_text(file) + ": " + os_error_text(ERROR_WRITE_FAULT));
    }
    EXPECT_EQ(read(file), c.content_after) << to_utf8(c.failing);
    EXPECT_EQ(names(), std::vector<std::wstring>{L"библиотека.json"}) << to_utf8(c.failing);
  }
}

TEST_F(TempFolder, StaleTemporariesOfEndedProcessesGoAndLiveOnesStay) {
  const fs::path file = dir_ / "library.json";
  const std::wstring mine = std::to_wstring(::GetCurrentProcessId());
  // Process ids are multiples of four: this one never exists.
  put(dir_ / L".library.json.tmp-4294967291-1", "dead");
  put(dir_ / (L".library.json.tmp-" + mine + L"-1"), "alive");
  // A temporary of another file stays even though its process id is dead; only names built from
  // this file's name are considered.
  put(dir_ / L".other.json.tmp-4294967291-1", "another file's");
  remove_stale_temps(file);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L".library.json.tmp-" + mine + L"-1",
                                                L".other.json.tmp-4294967291-1"}));
}

TEST_F(TempFolder, RenameNeverReplaces) {
  const fs::path a = dir_ / L"а.json", b = dir_ / L"б.json";
  put(a, "a");
  // The result holds true when moved, false when the target exists and both files stay as they
  // were, and an error when the source is missing.
  auto r = rename_no_replace(a, b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value());
  EXPECT_EQ(read(b), "a");
  EXPECT_EQ(file_kind(a), FileKind::missing);

  put(a, "second");
  r = rename_no_replace(a, b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value());
  EXPECT_EQ(read(a), "second");
  EXPECT_EQ(read(b), "a");

  r = rename_no_replace(dir_ / "missing", dir_ / "elsewhere");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(TempFolder, KindsOfWhatIsAtAPath) {
  put(dir_ / "file", "x");
  struct Case {
    fs::path path;
    FileKind kind;
  } cases[] = {
      {dir_, FileKind::folder},
      {dir_ / "file", FileKind::other},
      {dir_ / "missing", FileKind::missing},
      {dir_ / "missing" / "deeper", FileKind::missing},
  };
  // A regular file counts as other here, and a path below a missing folder is missing rather than
  // an error.
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.path), c.kind) << utf8(c.path);
  // Twenty, six digits for year, month and day, T, six digits of time, then Z.
  EXPECT_TRUE(std::regex_match(utc_stamp(), std::regex("20[0-9]{6}T[0-9]{6}Z"))) << utc_stamp();
}

TEST_F(TempFolder, ReadOnlyOpensReadSeekAndSizeByUtf8Name) {
  const fs::path p = dir_ / L"звук.wav";
  put(p, "0123456789");
  // Opened by its UTF-8 name, so open_read must convert it to find the Cyrillic file.
  auto f = File::open_read(utf8(p));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().size().value(), 10);
  // seek answers with the new offset: 10 - 3 = 7.
  EXPECT_EQ(f.value().seek(-3, SEEK_END).value(), 7);
  uint8_t buf[8] = {};
  // Eight bytes asked, three left; the next read at the end returns 0.
  EXPECT_EQ(f.value().read(buf).value(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "789");
  EXPECT_EQ(f.value().read(buf).value(), 0u);
  EXPECT_EQ(f.value().seek(2, SEEK_SET).value(), 2);
  // The span limits the read to 2 bytes, offsets 2 and 3, giving "23".
  EXPECT_EQ(f.value().read(std::span(buf, 2)).value(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "23");
}

TEST(Win32File, DevicesAndFoldersAreRefused) {
  // NUL is a device and gets the not-a-regular-file text; a folder fails with the system's
  // access-denied text.
  const std::pair<std::string, std::string> cases[] = {
      {"NUL", kNotRegularFile},
      {utf8(fs::temp_directory_path()), os_error_text(ERROR_ACCESS_DENIED)},
  };
  for (const auto& [path, error] : cases) {
    auto f = File::open_read(path);
    ASSERT_FALSE(f.ok()) << path;
    EXPECT_EQ(f.error(), error) << path;
  }
}

TEST(Win32File, APipeIsRefusedAtOnce) {
  const std::wstring name = L"\\\\.\\pipe\\brimtala-test-" + std::to_wstring(::GetCurrentProcessId());
  // One outbound instance with no client yet; open_read must return the refusal while the server
  // exists, and the server is closed before the asserts.
  HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto f = File::open_read(to_utf8(name));
  ::CloseHandle(server);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), kNotRegularFile);
}

}  // namespace
}  // namespace brimtala::os
