// What the dialogs of dialog.h ask of each system's (dialog.cpp over GTK, dialog_win32.cpp): the
// page's options, read and checked once by the portable part (dialog_plugin.cpp).
//
// Threads: event-loop thread only, as dialog.h.
#pragma once

#include <string>
#include <vector>

#include "platform/plugins/dialog.h"

namespace brimtala::plugins {

struct FileFilter {
  std::string name;
  // As the page gave them: each system writes its own patterns from them.
  std::vector<std::string> extensions;
};

struct ChooserRequest {
  bool saving = false;
  bool directory = false;  // never when saving
  bool multiple = false;   // never when saving
  std::string title, default_path;
  std::vector<FileFilter> filters;  // none for a directory
};

enum class MessageKind { Info, Warning, Error };

struct MessageRequest {
  std::string message, title;
  MessageKind kind = MessageKind::Info;
};

// Answer as show_open_dialog / show_save_dialog and show_message do.
void show_chooser(const ChooserRequest& request, DialogDone done);
void show_message_box(const MessageRequest& request, DialogDone done);

}  // namespace brimtala::plugins
