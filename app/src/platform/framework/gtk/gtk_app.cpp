// The framework over GTK 3 + WebKitGTK 4.1: the event loop, the window and its web view, the
// embedded page on a custom URI scheme, the script-message channel of the page, and automation
// for test builds. Every GTK and WebKit call here runs on the event-loop thread; other threads
// reach it only through GtkLoop::post.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fatal.h"
#include "platform/framework/assets.h"
#include "platform/framework/core.h"
#include "platform/framework/framework.h"
#include "platform/framework/gtk/glib_dispatch.h"
#include "platform/framework/ipc.h"
#include "platform/framework/page_reply.h"
#include "platform/os/error.h"

namespace brimtala::framework {

namespace {

constexpr const char* kScheme = "brimtala";
constexpr const char* kOrigin = "brimtala://localhost";

// A later start asks the copy that owns the application id for this once it has asked for the
// window: the answer comes only while a window is up, so a start that reached a copy already
// closing gets no answer, and learns so when that copy leaves the bus.
constexpr const char* kWindowPath = "/brimtala/framework/window";
constexpr const char* kWindowInterface = "brimtala.framework.Window";
constexpr const char* kWindowXml =
    "<node><interface name='brimtala.framework.Window'><method name='Shown'/></interface></node>";

// The page URL for a window: an embedded page unless the config names an absolute address.
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kOrigin) + "/" + path;
}

// "brimtala://localhost/assets/x.js?v=1#top" → "/assets/x.js"
std::string request_path(const char* uri) {
  std::string_view u = uri ? uri : "";
  size_t scheme_end = u.find("://");
  if (scheme_end != std::string_view::npos) u.remove_prefix(scheme_end + 3);
  size_t slash = u.find('/');
  u = slash == std::string_view::npos ? std::string_view("/") : u.substr(slash);
  size_t cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  return std::string(u);
}

bool is_local(std::string_view uri) {
  return uri.starts_with(std::string(kOrigin) + "/") || uri == kOrigin;
}

class GtkLoop;

// One pending page call. The answer must be a value of the message's own JavaScript context:
// WebKit serialises it from there, and a value of any other context corrupts its heap after a few
// thousand answers of a kilobyte or more. The context is kept until the answer, which may come
// much later from another thread by way of the loop.
class PendingReply final : public PageReply {
 public:
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply_(webkit_script_message_reply_ref(r)), context_(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() override {
    assert(std::this_thread::get_id() == made_on_ && "a page call released off the loop thread");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void send(const std::string& text) override {
    JSCValue* v = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id made_on_ = std::this_thread::get_id();
};

class GtkLoop final : public EventLoop {
 public:
  explicit GtkLoop(AppCore* core) : core_(core) {}
  // The desktop's one-copy rule for the application id, over the session bus: the first copy
  // owns the id and brings its window to the front when another start asks it to; a later copy
  // asks that of the first and runs nothing itself. A copy that is closing still owns the id
  // while it makes its exit save, and answers nothing: a later start waits for it to go and then
  // claims the id again, so that it ends with a window and no two copies hold the library at
  // once. Without a session bus every copy runs.
  void claim_instance(const std::string& id) {
    if (!g_application_id_is_valid(id.c_str())) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    for (;;) {
      // Registering with an owner that answers nothing would wait out GLib's time-out and then
      // run a second copy beside it.
      if (bus) wait_for_window(bus, id);
      GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
      GError* error = nullptr;
      if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        g_object_unref(app);
        if (bus && unanswered(error) && has_owner(bus, id)) {
          g_clear_error(&error);
          continue;  // its owner began to close meanwhile
        }
        os::write_error_line(std::string("brimtala: running as a copy of its own: ") +
                             (error ? error->message : "the application id was not registered"));
        g_clear_error(&error);
        break;
      }
      if (!g_application_get_is_remote(G_APPLICATION(app))) {
        serve_instance(app);
        break;
      }
      // `app` stays registered until the process ends, as GLib expects.
      g_application_activate(G_APPLICATION(app));
      if (!bus || wait_for_window(bus, id)) {
        handed_over_ = true;
        break;
      }
    }
    if (bus) g_object_unref(bus);
  }
  void post(std::function<void()> fn) override { dispatch_.post(std::move(fn)); }
  uint64_t post_after(unsigned ms, std::function<void()> fn) override {
    return dispatch_.post_after(ms, std::move(fn));
  }
  void cancel_post(uint64_t id) override { dispatch_.cancel_post(id); }

  bool handed_over() const { return handed_over_; }

  int run() override {
    if (handed_over_) return 0;  // the copy already running shows its window instead
    // Ahead of any socket event, so the windows and the setup hook precede the page's first call.
    g_idle_add_full(G_PRIORITY_HIGH, ready_cb, this, nullptr);
    guint signal_sources[] = {g_unix_signal_add(SIGTERM, quit_on_signal_cb, this),
                              g_unix_signal_add(SIGINT, quit_on_signal_cb, this),
                              g_unix_signal_add(SIGHUP, quit_on_signal_cb, this)};
    gtk_main();
    closing_ = true;
    for (guint id : signal_sources) g_source_remove(id);
    return 0;
  }

  void evaluate(const std::string& script) override {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void set_up_web_context() {
    const AppConfig& cfg = core_->config();
    // WebKit's own data (storage, HSTS, caches) goes by default into folders named after the
    // program name, which is the identifier and so the library file's folder: it gets its own.
    if (const std::string& own = cfg.package.crate_name; !own.empty()) {
      gchar* data = g_build_filename(g_get_user_data_dir(), own.c_str(), nullptr);
      gchar* cache = g_build_filename(g_get_user_cache_dir(), own.c_str(), nullptr);
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data, "base-cache-directory", cache, nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
      g_free(cache);
      g_free(data);
    } else {
      context_ = webkit_web_context_get_default();
    }
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    if (cfg.allow_automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        ipc::shell_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    std::string signal = std::string("script-message-with-reply-received::") + ipc::kHandlerName;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, ipc::kHandlerName, nullptr))
      fatal("the page's message channel could not be registered");
  }

  void open_window(const WindowConfig& w) override {
    if (view_) return;  // one window with a web view
    const AppConfig& cfg = core_->config();
    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(win, w.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(w.width), static_cast<int>(w.height));

    GdkGeometry geo{};
    int mask = 0;
    if (w.min_width || w.min_height) {
      geo.min_width = static_cast<int>(w.min_width.value_or(0));
      geo.min_height = static_cast<int>(w.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width || w.max_height) {
      geo.max_width = static_cast<int>(w.max_width.value_or(G_MAXSHORT));
      geo.max_height = static_cast<int>(w.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(win, nullptr, &geo, static_cast<GdkWindowHints>(mask));

    if (w.center)
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    else if (w.x && w.y)
      gtk_window_move(win, static_cast<int>(*w.x), static_cast<int>(*w.y));
    gtk_window_set_resizable(win, w.resizable);
    gtk_window_set_decorated(win, w.decorations);
    gtk_window_set_deletable(win, w.closable);
    gtk_window_set_keep_above(win, w.always_on_top);
    gtk_window_set_keep_below(win, w.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, w.skip_taskbar);
    gtk_window_set_accept_focus(win, w.focusable);
    gtk_window_set_focus_on_map(win, w.focus);
    if (w.maximized) gtk_window_maximize(win);
    if (w.fullscreen) gtk_window_fullscreen(win);

    const Icon& icon = cfg.default_window_icon;
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4));
      gtk_window_set_icon(win, pix);
      g_object_unref(pix);
      g_bytes_unref(bytes);
    }

    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
        "is-controlled-by-automation", cfg.allow_automation ? TRUE : FALSE, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    // WebDriver ends a session by asking its web view to close; a program it started must end
    // then, or the driver waits on it and the program outlives the run.
    if (cfg.allow_automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    // A dropped link or text would be loaded in place of the page; nothing here takes drops.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    view_ = view;
    window_ = win;
    window_label_ = w.label;

    // Closing the window ends the loop.
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroyed), this);
    own_page_ = page_url(w.url);
    webkit_web_view_load_uri(view, own_page_.c_str());
    if (w.visible) gtk_widget_show_all(GTK_WIDGET(win));
    answer_shown();
  }

 private:
  void quit() {
    closing_ = true;
    gtk_main_quit();
  }

  // A session ending or a `kill` must not skip the exit work (the stores' last save): such a
  // signal ends the event loop as closing the window does. The sources stay until run() removes
  // them, so each is removed once.
  static gboolean quit_on_signal_cb(gpointer data) {
    static_cast<GtkLoop*>(data)->quit();
    return G_SOURCE_CONTINUE;
  }

  void serve_instance(GtkApplication* app) {
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
    instance_ = app;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWindowXml, &error);
    if (!node) fatal(std::string("the window's bus interface is invalid: ") + error->message);
    static const GDBusInterfaceVTable vtable{on_window_call, nullptr, nullptr, {}};
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (!bus || !g_dbus_connection_register_object(bus, kWindowPath, node->interfaces[0], &vtable,
                                                   this, nullptr, &error)) {
      // Later starts still hand over; they only cannot tell a closing copy from a running one.
      os::write_error_line(std::string("brimtala: later starts cannot see this window: ") +
                           (error ? error->message : "no session bus"));
      g_clear_error(&error);
    }
    g_dbus_node_info_unref(node);
  }

  // Waits while the copy that owns the id has no window up: until it has one (true), or until
  // it has left the bus or there is no such copy (false). A copy of another version, which cannot
  // tell, counts as having its window.
  static bool wait_for_window(GDBusConnection* bus, const std::string& id) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), kWindowPath, kWindowInterface,
                                                  "Shown", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT,
                                                  nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return true;
    }
    const bool other_version =
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    g_error_free(error);
    return other_version;
  }

  static bool unanswered(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
  }

  static bool has_owner(GDBusConnection* bus, const std::string& id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  static void on_window_call(GDBusConnection*, const char*, const char*, const char*,
                             const char*, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    // Held unanswered while the window is yet to come or for good once closing: the caller hears
    // of it as this process leaves the bus.
    self->waiting_shown_.push_back(invocation);
    self->answer_shown();
  }

  void answer_shown() {
    if (closing_ || !window_) return;
    for (GDBusMethodInvocation* invocation : waiting_shown_)
      g_dbus_method_invocation_return_value(invocation, nullptr);
    waiting_shown_.clear();
  }

  // Another start of the program: it ends, and this copy's window comes to the front (deiconified,
  // raised and focused, with the other start's launch time when the launcher gave one).
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    if (self->window_) gtk_window_present(self->window_);
  }

  static gboolean ready_cb(gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    self->core_->ready(*self);
    return G_SOURCE_REMOVE;
  }

  // The document that posts is the one last committed: the view's URI turns to the requested one
  // as soon as a load starts, while the old document still runs and posts.
  bool page_is_local() const { return is_local(committed_uri_); }

  // The window shows the program's own page only; the page the framework itself was configured
  // to load is let through too, wherever it is.
  bool may_show(std::string_view uri) const { return is_local(uri) || uri == own_page_; }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    self->view_ = nullptr;
    self->window_ = nullptr;
    self->quit();
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    auto served = serve_asset(self->core_->config().assets, path);
    if (!served) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset for %s",
                              path.c_str());
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    auto* body = new std::vector<uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
        body);
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // The MIME type alone does not show in the page's view of the headers (fetch).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    Responder responder = page_responder(
        *self, std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));

    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto call = ipc::parse_call(text ? text : "");
    g_free(text);
    if (!call) {
      responder.reject(call.error());
      return TRUE;
    }
    ipc::CallMessage& m = call.value();
    self->core_->dispatch(Invoke{std::move(m.name), std::move(m.args), std::move(responder),
                                 self->window_label_, self->page_is_local()});
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkLoop*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    self->committed_uri_ = uri ? uri : "";
    self->core_->forget_listeners();
  }

  // Any other document in any frame (a link, a `location` change, a form post, an iframe) would
  // leave the page, or bring in a document that the program's commands must not hear.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (self->may_show(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // One window: window.open and target=_blank open nothing.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    const AppConfig& cfg = self->core_->config();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, cfg.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(cfg.package.major),
                                        static_cast<guint64>(cfg.package.minor),
                                        static_cast<guint64>(cfg.package.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkLoop*>(data);
    self->core_->ready(*self);
    return self->view_;
  }

  AppCore* core_;  // owns this object
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  // Owns the application id until the process ends; GLib has no way to give a registration up.
  GtkApplication* instance_ = nullptr;
  bool handed_over_ = false;
  // Set once the loop is to end: from then on no later start is told that a window is up.
  bool closing_ = false;
  std::vector<GDBusMethodInvocation*> waiting_shown_;
  std::string window_label_;
  std::string own_page_;
  std::string committed_uri_;
  GlibDispatch dispatch_;
};

// The backend's side of the builder: GTK on this thread, then the loop and its web context.
Result<std::unique_ptr<EventLoop>> open_gtk_loop(AppCore& core) {
  const AppConfig& config = core.config();
  // The desktop matches windows to the installed entry and its icons by this name: both parts of
  // the X11 window class, and the Wayland application id. GTK's start-up sets the class from the
  // program name, so the class follows it.
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Err{std::string("failed to initialize GTK: cannot open display ") +
               (display && *display ? display : "(DISPLAY is not set)")};
  }
  if (!config.identifier.empty()) gdk_set_program_class(config.identifier.c_str());
  auto loop = std::make_unique<GtkLoop>(&core);
  if (config.single_instance) loop->claim_instance(config.identifier);
  if (!loop->handed_over()) loop->set_up_web_context();
  return std::unique_ptr<EventLoop>(std::move(loop));
}

}  // namespace

Result<App> Builder::build(AppConfig config) { return build_with(std::move(config), open_gtk_loop); }

}  // namespace brimtala::framework
