#include "platform/os/thread.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"

namespace brimtala::os {
namespace {

struct Start {
  std::function<void()> body;
  std::string name;
};

DWORD WINAPI trampoline(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  if (!start->name.empty()) name_this_thread(start->name);
  start->body();
  return 0;
}

// Joinable threads by id: a thread id alone cannot be waited for once the thread has ended.
std::mutex joinable_mu;
std::map<unsigned long, HANDLE>& joinable() {
  static std::map<unsigned long, HANDLE> handles;
  return handles;
}

// Thread names came with Windows 10 1607; looked up so that older systems still start.
template <class F>
F kernel_entry(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                : nullptr;
}
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

}  // namespace

Result<unsigned long> start_thread(const ThreadOptions& options, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(body), options.name});
  DWORD id = 0;
  // The size is the stack's reservation, as on POSIX; the first page is committed on use.
  HANDLE h = ::CreateThread(nullptr, options.stack_size, trampoline, start.get(),
                            STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (!h) return Err{os_error_text(int(::GetLastError()))};
  start.release();  // the thread owns it now
  if (options.detached) {
    ::CloseHandle(h);
  } else {
    std::lock_guard lock(joinable_mu);
    joinable()[id] = h;
  }
  return static_cast<unsigned long>(id);
}

void join_thread(unsigned long id) {
  HANDLE h;
  {
    std::lock_guard lock(joinable_mu);
    auto it = joinable().find(id);
    if (it == joinable().end()) return;
    h = it->second;
    joinable().erase(it);
  }
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
}

void name_this_thread(const std::string& name) {
  if (name.empty() || name.size() > 15) return;
  static const auto set = kernel_entry<SetDescription>("SetThreadDescription");
  if (set) set(::GetCurrentThread(), to_utf16(name).c_str());
}

std::string this_thread_name() {
  static const auto get = kernel_entry<GetDescription>("GetThreadDescription");
  wchar_t* text = nullptr;
  std::string name;
  if (get && SUCCEEDED(get(::GetCurrentThread(), &text)) && text) name = to_utf8(text);
  if (text) ::LocalFree(text);
  return name.empty() ? "<unnamed>" : name;
}

}  // namespace brimtala::os
