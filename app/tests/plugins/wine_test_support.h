// For the Windows suite under Wine on the test desktop: Unix commands (xdotool, sh) started from
// the Windows side, the Unix paths of Windows files and back, and the skip for a run that has no
// Wine, no X display or no xdotool.
#pragma once

#include <windows.h>
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/utf16_win32.h"

namespace brimtala::testing_wine {

using namespace std::chrono_literals;

template <class F>
F wine_entry(const wchar_t* module, const char* name) {
  HMODULE m = ::GetModuleHandleW(module);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

inline bool under_wine() { return wine_entry<void*>(L"ntdll.dll", "wine_get_version") != nullptr; }

// "/tmp/x" for "Z:\tmp\x"; empty when not under Wine.
inline std::string unix_path(const std::wstring& dos) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = wine_entry<Fn>(L"kernel32.dll", "wine_get_unix_file_name");
  if (!fn) return {};
  char* p = fn(dos.c_str());
  if (!p) return {};
  std::string out = p;
  ::HeapFree(::GetProcessHeap(), 0, p);
  return out;
}

inline std::wstring dos_path(const std::string& unix_name) {
  using Fn = WCHAR*(CDECL*)(LPCSTR);
  auto fn = wine_entry<Fn>(L"kernel32.dll", "wine_get_dos_file_name");
  if (!fn) return {};
  WCHAR* p = fn(unix_name.c_str());
  if (!p) return {};
  std::wstring out = p;
  ::HeapFree(::GetProcessHeap(), 0, p);
  return out;
}

inline bool file_exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Why the desktop cases cannot run here, or empty when they can.
inline std::string missing_desktop() {
  if (!under_wine()) return "drives the X display through xdotool, which needs Wine";
  wchar_t display[64];
  if (!::GetEnvironmentVariableW(L"DISPLAY", display, 64))
    return "no X display (run under scripts/test-desktop)";
  // The cases write into the Unix user's folders: only those of a private desktop.
  if (!::GetEnvironmentVariableW(L"BRIMTALA_TEST_DESKTOP", display, 64))
    return "not on the private test desktop (scripts/test-desktop)";
  if (!file_exists(dos_path("/usr/bin/xdotool"))) return "xdotool is not installed";
  return {};
}

#define REQUIRE_WINE_DESKTOP()                                           \
  do {                                                                   \
    const std::string why = ::brimtala::testing_wine::missing_desktop(); \
    if (!why.empty()) GTEST_SKIP() << why;                               \
  } while (0)

// A folder of its own in the Windows temp folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    static int n = 0;
    path_ = std::wstring(base) + L"brimtala-plugins-" + std::to_wstring(::GetCurrentProcessId()) +
            L"-" + std::to_wstring(++n);
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() { remove_tree(path_); }
  const std::wstring& path() const { return path_; }
  std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW d;
    HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = d.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = dir + L"\\" + name;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(full);
        else
          ::DeleteFileW(full.c_str());
      } while (::FindNextFileW(h, &d));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(dir.c_str());
  }
  std::wstring path_;
};

// One argument of a Windows command line, quoted the way the command line is split again.
inline std::wstring quote_argument(const std::wstring& a) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') slashes = slashes * 2 + 1;
    out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// A shell command on the Unix side. Wine hands back no handle for a Unix process, so the command
// writes its exit status into a file when it ends, and `wait` reads it.
class UnixCommand {
 public:
  UnixCommand(const std::string& command, const TempFolder& folder) {
    static int n = 0;
    status_ = folder.file(L"status-" + std::to_wstring(++n));
    const std::string script =
        "(" + command + ") >/dev/null 2>&1; echo $? > '" + unix_path(status_) + "'";
    std::wstring line =
        quote_argument(dos_path("/bin/sh")) + L" -c " + quote_argument(os::to_utf16(script));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    started_ = ::CreateProcessW(dos_path("/bin/sh").c_str(), line.data(), nullptr, nullptr, FALSE,
                                0, nullptr, nullptr, &si, &pi);
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    if (pi.hThread) ::CloseHandle(pi.hThread);
  }

  // The exit status, or nothing when the command has not ended by the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 20s) const {
    if (!started_) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      const std::string s = read_file(status_);
      if (!s.empty() && s.back() == '\n') return std::stoi(s);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::wstring status_;
  bool started_ = false;
};

}  // namespace brimtala::testing_wine
