// The Win32 loop's console handler, which the system calls on a thread of its own for a console
// interrupt or close (and a logoff or shutdown); open here so that the tests can call it as the
// system does.
#pragma once

#include <windows.h>

namespace brimtala::framework {

BOOL WINAPI on_console_event(DWORD event);

}  // namespace brimtala::framework
