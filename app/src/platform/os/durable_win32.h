// The system calls on which write_whole's promise rests on Windows, in the order it makes them:
// the new file's flush, then the rename over the old one with replace and write-through. They
// are the system's own; a test puts its own in to see the order and flags or to fail one, before
// any save runs.
#pragma once

#include <windows.h>

namespace brimtala::os {

struct DiskCalls {
  BOOL(WINAPI* flush)(HANDLE file);
  BOOL(WINAPI* move)(const wchar_t* from, const wchar_t* to, DWORD flags);
};

DiskCalls& disk_calls();

}  // namespace brimtala::os
