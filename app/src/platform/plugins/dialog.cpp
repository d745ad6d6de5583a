/*
 * GTK file choosers and message boxes that answer through a callback once the user closes them.
 * Each show function builds its dialog modal over the program's own window, moves the callback
 * into a heap Pending and hands that to the response handler. The handler takes Pending back,
 * releases the dialog, then calls done with JSON: null for none, a path, or an array of paths when
 * several may be chosen. extension_pattern turns a filter's extension into a case-insensitive
 * glob.
 */
#include "platform/plugins/dialog.h"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "platform/plugins/dialog_backend.h"

namespace brimtala::plugins {
namespace {

using Json = nlohmann::json;

// The callback still to be called and whether the answer is an array; owned by the response
// handler once connected.
struct Pending {
  DialogDone done;
  bool multiple = false;
};

// The program's own window, so the dialog is modal over it and centred on it.
GtkWindow* parent_window() {
  // Visible plain toplevels only, not dialogs or windows transient for another; the active one
  // wins, else the first listed, and null when there is none.
  GtkWindow* first = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_transient_for(w) ||
        GTK_IS_DIALOG(w) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL)
      continue;
    if (gtk_window_is_active(w)) {
      first = w;
      break;
    }
    if (!first) first = w;
  }
  g_list_free(all);
  return first;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) {
      std::string pattern = extension_pattern(e);
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  // A folder becomes the starting folder; otherwise the parent is used when the path is absolute,
  // the base name is proposed when saving, and an existing file is preselected when opening.
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* base = g_path_get_basename(path.c_str());
  if (g_path_is_absolute(path.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, dir);
  if (saving)
    gtk_file_chooser_set_current_name(chooser, base);
  else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    gtk_file_chooser_select_filename(chooser, path.c_str());
  g_free(dir);
  g_free(base);
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the Pending released in show_chooser, so it is freed however this returns.
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* l = names; l; l = l->next) paths.push_back(static_cast<const char*>(l->data));
    g_slist_free_full(names, g_free);
    // A chosen item with no local path (a remote location) cannot be played; none chosen then.
    if (!paths.empty()) answer = p->multiple ? paths : paths[0];
  }
  // Drops the reference from gtk_file_chooser_native_new before done runs.
  g_object_unref(dialog);
  p->done(std::move(answer));
}

void append_utf8(std::string& out, gunichar c) {
  char buf[8];
  out.append(buf, size_t(g_unichar_to_utf8(c, buf)));
}

}  // namespace

// Example: ".Mp3" loses its dot, then M gives forms {M, m}, swapped to "[mM]", p gives "[pP]", and
// 3 has no other case, so "*.[mM][pP]3". "*" alone stays "*"; invalid UTF-8 or only dots gives "".
std::string extension_pattern(std::string_view extension) {
  std::string ext(extension);
  while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext.empty()) return "";
  if (ext == "*") return "*";
  if (!g_utf8_validate(ext.data(), gssize(ext.size()), nullptr)) return "";
  std::string out = "*.";
  for (const char* p = ext.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '\\';  // taken as itself, not as a pattern character
      out += char(c);
      continue;
    }
    std::vector<gunichar> forms = {c};
    for (gunichar f : {g_unichar_tolower(c), g_unichar_toupper(c)})
      if (f != c && (forms.size() < 2 || forms[1] != f)) forms.push_back(f);
    if (forms.size() == 1) {
      append_utf8(out, c);
      continue;
    }
    // Lower case first reads best: "[mM]".
    if (g_unichar_isupper(forms[0])) std::swap(forms[0], forms[1]);
    out += '[';
    for (gunichar f : forms) append_utf8(out, f);
    out += ']';
  }
  return out;
}

void show_chooser(const ChooserRequest& request, DialogDone done) {
  // Saving wins over directory, and directory over opening.
  const GtkFileChooserAction action = request.saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                  parent_window(), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto pending = std::make_unique<Pending>();
  pending->done = std::move(done);
  pending->multiple = request.multiple;
  gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
  if (request.saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request.filters);
  apply_default_path(chooser, request.default_path, request.saving);
  // Ownership of pending passes to on_chooser_response, which frees it.
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_message_box(const MessageRequest& request, DialogDone done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (request.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (request.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  // The message goes through "%s" so that percent signs in it are shown, not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", request.message.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  auto* pending = new Pending{std::move(done), false};
  // The unary plus turns the capture-free lambda into the plain function pointer G_CALLBACK needs;
  // the handler destroys the box and answers null, as a message box offers nothing to choose.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     p->done(Json(nullptr));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace brimtala::plugins
