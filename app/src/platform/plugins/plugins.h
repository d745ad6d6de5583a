// The four plugins that main registers, in this order: file-open dialog, URL opener, key-value
// store, global hotkey layer (global_shortcut.h).
#pragma once

#include <memory>

#include "platform/framework/framework.h"
#include "platform/plugins/global_shortcut.h"

namespace brimtala::plugins {

std::unique_ptr<framework::Plugin> make_dialog_plugin();
std::unique_ptr<framework::Plugin> make_opener_plugin();
// Files live in os::user_data_dir() ($XDG_DATA_HOME, else ~/.local/share; on Windows the
// roaming application data folder) / <identifier> /.
std::unique_ptr<framework::Plugin> make_store_plugin();

}  // namespace brimtala::plugins
