// COM's common item dialogs and MessageBoxW, modal over the program's window. Each runs its own
// message loop until the user has chosen, so work posted to the event loop goes on meanwhile and
// the answer is given before the call returns.
#include <windows.h>
// clang-format off
#include <objbase.h>
#include <shobjidl.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/os/com_win32.h"
#include "platform/os/error.h"
#include "platform/os/utf16_win32.h"
#include "platform/plugins/dialog_backend.h"

namespace brimtala::plugins {
namespace {

using Json = nlohmann::json;
using os::Com;

// The program's own window on this thread, the active one first, so the dialog is modal over it.
HWND parent_window() {
  struct Found {
    HWND first = nullptr, active = nullptr;
  } found;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Found*>(p);
        if (!::IsWindowVisible(w) || ::GetWindow(w, GW_OWNER)) return TRUE;
        if (!f->first) f->first = w;
        if (w == ::GetActiveWindow()) f->active = w;
        return TRUE;
      },
      LPARAM(&found));
  return found.active ? found.active : found.first;
}

// One "*.mp3;*.wav" a filter. An extension with a ";" cannot be written in one and is left out.
struct FileType {
  std::wstring name, spec;
};

std::vector<FileType> file_types(const std::vector<FileFilter>& filters) {
  std::vector<FileType> out;
  for (const auto& f : filters) {
    std::string spec;
    for (std::string ext : f.extensions) {
      while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
      if (ext.empty() || ext.find(';') != std::string::npos) continue;
      if (!spec.empty()) spec += ';';
      spec += ext == "*" ? "*.*" : "*." + ext;
    }
    if (!spec.empty()) out.push_back({os::to_utf16(f.name), os::to_utf16(spec)});
  }
  return out;
}

std::string hr_text(HRESULT hr) { return os::os_error_text(int(hr)); }

Result<std::string> path_of(IShellItem* item) {
  PWSTR path = nullptr;
  HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return Err{hr_text(hr)};
  std::string out = os::to_utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

void apply_default_path(IFileDialog* dialog, const std::string& path, bool saving) {
  if (path.empty()) return;
  const std::wstring w = os::to_utf16(path);
  auto set_folder = [&](const std::wstring& folder) {
    Com<IShellItem> item;
    if (SUCCEEDED(::SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(item.put()))))
      dialog->SetFolder(item.get());
  };
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    set_folder(w);
    return;
  }
  const size_t cut = w.find_last_of(L"\\/");
  const std::wstring base = cut == std::wstring::npos ? w : w.substr(cut + 1);
  if (cut != std::wstring::npos) {
    const std::wstring dir = w.substr(0, cut);
    const DWORD dir_attrs = ::GetFileAttributesW(dir.c_str());
    if (dir_attrs != INVALID_FILE_ATTRIBUTES && (dir_attrs & FILE_ATTRIBUTE_DIRECTORY))
      set_folder(dir);
  }
  if (saving || attrs != INVALID_FILE_ATTRIBUTES) dialog->SetFileName(base.c_str());
}

// A save dialog may add the chosen filter's first extension to a name that does not end with it
// (Wine's does: "out.wav" became "out.wav.mp3"), so the default name's own extension goes first
// in the filter that has it, and that filter is the one chosen. The 1-based index of that filter,
// or 1.
UINT put_extension_first(std::vector<FileType>& types, const std::string& default_path) {
  const std::wstring path = os::to_utf16(default_path);
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of(L'.');
  if (dot == std::wstring::npos || dot + 1 == base.size()) return 1;
  const std::wstring wanted = L"*" + base.substr(dot);
  for (size_t i = 0; i < types.size(); ++i) {
    std::vector<std::wstring> patterns;
    for (size_t start = 0;;) {
      const size_t end = types[i].spec.find(L';', start);
      patterns.push_back(types[i].spec.substr(start, end - start));
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
    for (size_t k = 0; k < patterns.size(); ++k) {
      if (::CompareStringOrdinal(patterns[k].c_str(), -1, wanted.c_str(), -1, TRUE) != CSTR_EQUAL)
        continue;
      std::wstring spec = patterns[k];
      for (size_t j = 0; j < patterns.size(); ++j)
        if (j != k) spec += L";" + patterns[j];
      types[i].spec = spec;
      return UINT(i + 1);
    }
  }
  return 1;
}

Result<Json> run_chooser(const ChooserRequest& request) {
  const bool saving = request.saving, directory = request.directory, multiple = request.multiple;
  std::vector<FileType> types = file_types(request.filters);
  // COM for this call on the event-loop thread; one that another part started is left as it was.
  os::ComScope com(os::Apartment::Single);
  Com<IFileDialog> dialog;
  HRESULT hr = saving ? ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(dialog.put()))
                      : ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(dialog.put()));
  if (FAILED(hr)) return Err{"the file dialog could not be created: " + hr_text(hr)};
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  flags |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (saving) flags |= FOS_OVERWRITEPROMPT;
  if (!saving) flags |= FOS_FILEMUSTEXIST;
  if (multiple) flags |= FOS_ALLOWMULTISELECT;
  if (directory) flags |= FOS_PICKFOLDERS;
  dialog->SetOptions(flags);
  if (!types.empty()) {
    const UINT chosen = saving ? put_extension_first(types, request.default_path) : 1;
    std::vector<COMDLG_FILTERSPEC> specs;
    for (const auto& t : types) specs.push_back({t.name.c_str(), t.spec.c_str()});
    dialog->SetFileTypes(UINT(specs.size()), specs.data());
    dialog->SetFileTypeIndex(chosen);
  }
  if (!request.title.empty()) dialog->SetTitle(os::to_utf16(request.title).c_str());
  apply_default_path(dialog.get(), request.default_path, saving);

  hr = dialog->Show(parent_window());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Json(nullptr);
  if (FAILED(hr)) return Err{"the file dialog failed: " + hr_text(hr)};

  // A chosen item with no file-system path cannot be played; none chosen then.
  Json paths = Json::array();
  if (multiple) {
    Com<IFileOpenDialog> open;
    Com<IShellItemArray> items;
    DWORD count = 0;
    if (SUCCEEDED(dialog->QueryInterface(IID_PPV_ARGS(open.put()))) &&
        SUCCEEDED(open->GetResults(items.put())) && SUCCEEDED(items->GetCount(&count))) {
      for (DWORD i = 0; i < count; ++i) {
        Com<IShellItem> item;
        if (FAILED(items->GetItemAt(i, item.put()))) continue;
        if (auto p = path_of(item.get())) paths.push_back(p.value());
      }
    }
  } else {
    Com<IShellItem> item;
    if (SUCCEEDED(dialog->GetResult(item.put())))
      if (auto p = path_of(item.get())) paths.push_back(p.value());
  }
  if (paths.empty()) return Json(nullptr);
  return multiple ? paths : paths[0];
}

}  // namespace

void show_chooser(const ChooserRequest& request, DialogDone done) { done(run_chooser(request)); }

void show_message_box(const MessageRequest& request, DialogDone done) {
  UINT type = MB_OK | MB_ICONINFORMATION;
  if (request.kind == MessageKind::Warning) type = MB_OK | MB_ICONWARNING;
  if (request.kind == MessageKind::Error) type = MB_OK | MB_ICONERROR;
  // No title would read "Error" whatever the kind.
  ::MessageBoxW(parent_window(), os::to_utf16(request.message).c_str(),
                os::to_utf16(request.title).c_str(), type);
  done(Json(nullptr));
}

}  // namespace brimtala::plugins
