/*
 * Saves whole files on Windows so that the path holds either its old bytes or all the new ones.
 * write_whole writes a hidden temporary beside the target, flushes and closes it, then moves it
 * over the target through disk_calls. remove_stale_temps finds leftover temporaries by the name
 * write_whole builds. The rest answers where user data lives, which names Windows refuses, what a
 * path names and a UTC stamp, with errors carrying os_error_text.
 */
#include "platform/os/durable.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/os/durable_win32.h"
#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"

namespace brimtala::os {
namespace fs = std::filesystem;

namespace {

std::string last_error_text() { return os_error_text(int(::GetLastError())); }

// True while the process with this id runs. An open that fails for any reason other than an
// unknown id (access denied, say) counts as running, so that process's temporaries are kept.
bool process_alive(unsigned long pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process: gone
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

// Makes the folder and the missing ones above it; 0 or the system's error code (not
// std::filesystem's, whose codes here are the C library's, not the system's).
DWORD create_folders(const fs::path& dir) {
  if (dir.empty()) return 0;
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  // Something already there is enough if it is a folder; a file in the way gives ERROR_DIRECTORY.
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ERROR_DIRECTORY;
  // A root's parent is itself, which ends the recursion; parents are made first, top down.
  if (const fs::path up = dir.parent_path(); up != dir)
    if (const DWORD e = create_folders(up)) return e;
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return 0;
  const DWORD e = ::GetLastError();
  // Another thread or process may have made it in between, which counts as success.
  return e == ERROR_ALREADY_EXISTS ? 0 : e;
}

}  // namespace

// One shared table set to the system's calls; a test replaces the pointers before any save, and
// write_whole reads them on each call.
DiskCalls& disk_calls() {
  static DiskCalls calls{::FlushFileBuffers, ::MoveFileExW};
  return calls;
}

Result<fs::path> user_data_dir() {
  wchar_t* folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) {
    ::CoTaskMemFree(folder);
    return Err{"no application data folder to keep the application's data in: " +
               os_error_text(int(hr))};
  }
  fs::path out(folder);
  ::CoTaskMemFree(folder);
  return out;
}

std::string path_text(const fs::path& path) { return to_utf8(path.native()); }

fs::path path_of_text(std::string_view utf8) { return fs::path(to_utf16(utf8)); }

// Empty when Windows would take the name, else the reason it would not. Only the single name is
// checked, not a whole path.
std::string name_problem(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20)
      return "Windows does not allow control characters in a file name";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return std::string("Windows does not allow '") + c + "' in a file name";
  }
  if (!name.empty() && name != "." && name != ".." && (name.back() == '.' || name.back() == ' '))
    return "Windows does not allow a file name ending in a dot or a space";
  // The device names stand for the device whatever the extension ("nul.json" too).
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // Example: "Com3.txt" gives the stem "COM3", which the COM1 to COM9 rule below matches; "aux
  // .json" trims to "AUX".
  for (char& c : stem) c = char(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  bool device = std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices);
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9')
    device = true;
  if (!device) return {};
  std::string why(1, '\'');
  why.append(name);
  why += "' names a device on Windows";
  return why;
}

// Only the final move changes what path holds, so any earlier failure leaves the old file in place
// and deletes the temporary.
Status write_whole(const fs::path& path, std::string_view bytes) {
  const std::string what = "failed to save " + path_text(path) + ": ";
  const fs::path dir = path.parent_path();
  if (const DWORD e = create_folders(dir)) return Err{what + os_error_text(int(e))};

  static std::atomic<unsigned> counter{0};
  // The hidden name carries the process id, which remove_stale_temps reads back, and a per-process
  // counter so that two saves at once never share a temporary, e.g. ".a.json.tmp-412-3".
  const fs::path tmp = dir / (L"." + path.filename().native() + L".tmp-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter));
  // CREATE_NEW fails rather than reuse a file already there.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{what + last_error_text()};
  // Every failure after the create ends here: the handle is closed unless it already was, and the
  // temporary is deleted.
  auto fail = [&](DWORD e) -> Status {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return Err{what + os_error_text(int(e))};
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call; a short write resumes from
    // where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return fail(::GetLastError());
    done += n;
  }
  const DiskCalls& disk = disk_calls();
  // The flush comes before the move, so the new bytes are on the disk before the name points at
  // them.
  if (!disk.flush(h)) return fail(::GetLastError());
  const BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail(::GetLastError());
  // Write-through: the call returns once the rename itself is on the disk.
  if (!disk.move(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(::GetLastError());
  return ok();
}

// Removes this path's temporaries whose process id (the digits after the prefix) no longer runs;
// errors listing the folder or removing a file are ignored.
void remove_stale_temps(const fs::path& path) {
  const std::wstring prefix = L"." + path.filename().native() + L".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    if (name.rfind(prefix, 0) != 0) continue;
    const unsigned long pid = std::wcstoul(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && !process_alive(pid)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// True when from was moved to to, false when to already exists (no replace flag is given), Err
// otherwise.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  return Err{os_error_text(int(e))};
}

// A path that cannot be inspected for another reason, such as access, is other rather than
// missing; a regular file is other too.
FileKind file_kind(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileKind::missing
                                                                 : FileKind::other;
  }
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::folder : FileKind::other;
}

std::string utc_stamp() {
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  char buf[32];
  // Sixteen characters: year, month, day, 'T', hour, minute, second, 'Z', from GetSystemTime,
  // which is UTC.
  std::snprintf(buf, sizeof buf, "%04u%02u%02uT%02u%02u%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return buf;
}

}  // namespace brimtala::os
