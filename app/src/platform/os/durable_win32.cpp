#include "platform/os/durable.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"

namespace brimtala::os {
namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& p) { return to_utf8(p.native()); }

std::string last_error_text() { return os_error_text(int(::GetLastError())); }

bool process_alive(unsigned long pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process: gone
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

}  // namespace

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

Status write_whole(const fs::path& path, std::string_view bytes) {
  const std::string what = "failed to save " + utf8(path) + ": ";
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{what + os_error_text(ec.value())};

  static std::atomic<unsigned> counter{0};
  const fs::path tmp = dir / (L"." + path.filename().native() + L".tmp-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter));
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{what + last_error_text()};
  auto fail = [&](DWORD e) -> Status {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return Err{what + os_error_text(int(e))};
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return fail(::GetLastError());
    done += n;
  }
  if (!::FlushFileBuffers(h)) return fail(::GetLastError());
  const BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail(::GetLastError());
  // Write-through: the call returns once the rename itself is on the disk.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(::GetLastError());
  return ok();
}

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

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  return Err{os_error_text(int(e))};
}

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
  std::snprintf(buf, sizeof buf, "%04u%02u%02uT%02u%02u%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return buf;
}

}  // namespace brimtala::os
