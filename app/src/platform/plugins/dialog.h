// Native file dialogs and message boxes for the page. On Linux GtkFileChooserNative (the desktop
// portal where one serves, else GTK's own chooser) and GtkMessageDialog (dialog.cpp), on Windows
// IFileOpenDialog, IFileSaveDialog and MessageBoxW (dialog_win32.cpp). Each runs modal over the
// program's window while the event loop goes on (on Windows inside the dialog's own message
// loop, before the call returns), and answers once, when the user has chosen.
//
// Threads: event-loop thread only; `done` runs there too.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brimtala::plugins {

using DialogDone = std::function<void(Result<nlohmann::json>)>;

#ifndef _WIN32
// GTK's filters only (Windows matches extensions whatever their case by itself).
// A glob that matches files with this extension whatever the letters' case ("mp3" gives
// "*.[mM][pP]3", "ФЛАК" gives "*.[фФ][лЛ][аА][кК]"); a leading dot is dropped, "*" means any file.
std::string extension_pattern(std::string_view extension);
#endif

// options: {multiple?, directory?, filters?: [{name, extensions}], title?, defaultPath?}.
// Answers null when cancelled, else a path, or an array of paths when `multiple`.
void show_open_dialog(const nlohmann::json& options, DialogDone done);
// options: {filters?, title?, defaultPath?}. Answers a path or null.
void show_save_dialog(const nlohmann::json& options, DialogDone done);
// args: {message, title?, kind?: "info" | "warning" | "error"}. Answers null once dismissed.
void show_message(const nlohmann::json& args, DialogDone done);

}  // namespace brimtala::plugins
