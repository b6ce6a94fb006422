#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/bridge_script.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/platform.hpp"
#include "shell/policy.hpp"

namespace qmv::shell {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kScheme = "qmv";
constexpr std::string_view kOrigin = "qmv://localhost";
constexpr guint kWebMemoryLimitMiB = 256;
// How long the end of the program waits for the page's web storage to reach
// the disk. It takes a blink; past this something is stuck, and the program
// ends anyway.
constexpr guint kStorageCloseLimitMs = 5000;

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// Whether the event loop has ended. From then on the window and the web view
// are left alone: calls meant for the main thread are dropped, and never run
// on the thread that asked (GLib would otherwise run them right there, since
// nobody owns the loop's context any more).
struct LoopState {
  std::mutex mutex;
  bool over = false;
  // Calls that came too late. What they hold may itself belong to the main
  // thread (a pending reply of the page), so they are neither run nor
  // released.
  std::vector<std::function<void()>> parked;
};

LoopState& loop_state() {
  // Never destroyed: a worker may still post while the process exits.
  static auto* state = new LoopState;
  return *state;
}

void set_loop_over(bool over) {
  auto& state = loop_state();
  std::lock_guard lock(state.mutex);
  state.over = over;
}

bool loop_over() {
  auto& state = loop_state();
  std::lock_guard lock(state.mutex);
  return state.over;
}

void call_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-thread call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-thread call failed\n");
  }
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string text_or(const json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// One pending answer to a page call. WebKit's reply object must be answered
// and released on the main thread.
class ReplyHolder {
 public:
  ReplyHolder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  ~ReplyHolder() {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      release();
    } else {
      run_on_main(release);
    }
  }

  void send(const app::BridgeResult& result) {
    if (sent_) return;
    sent_ = true;
    json answer = result ? json{{"ok", true}, {"value", *result}}
                         : json{{"ok", false}, {"error", result.error()}};
    auto text = dump(answer);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// Assistive tools talk to programs over the session's accessibility bus,
// which a desktop starts with the session. When none runs, nothing is
// listening: connecting would only start that bus and its registry first,
// ahead of the window. Asked without starting anything.
bool accessibility_bus_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  g_object_unref(bus);
  // No answer: keep the bridge, as without the check.
  if (!reply) return true;
  gboolean running = FALSE;
  g_variant_get(reply, "(b)", &running);
  g_variant_unref(reply);
  return running;
}

// WebKit's network process, a child of this one, keeps the page's web
// storage. What the page wrote is committed when nothing here uses the web
// context any more, and the process ends after that. Left to itself it would
// do so only once this process has gone: a new start right after (or the
// end of the session) would then race it for the page's last writes. One
// pidfd each, so that the process stays the one meant even once reaped.
std::vector<int> storage_processes() {
  std::vector<int> found;
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  if (!proc) return found;
  const pid_t self = getpid();
  while (const char* name = g_dir_read_name(proc)) {
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    std::string dir = std::string("/proc/") + name;
    bool keep = false;
    gchar* stat = nullptr;
    if (g_file_get_contents((dir + "/stat").c_str(), &stat, nullptr, nullptr)) {
      // The parent follows the command name, which may itself hold ")".
      const char* tail = std::strrchr(stat, ')');
      char state = 0;
      int parent = 0;
      keep = tail && std::sscanf(tail + 1, " %c %d", &state, &parent) == 2 && parent == self;
      g_free(stat);
    }
    if (keep) {
      gchar* exe = g_file_read_link((dir + "/exe").c_str(), nullptr);
      gchar* base = exe ? g_path_get_basename(exe) : nullptr;
      keep = base && g_str_has_prefix(base, "WebKitNetworkProcess");
      g_free(base);
      g_free(exe);
    }
    if (keep) {
      found.push_back(fd);
    } else {
      close(fd);
    }
  }
  g_dir_close(proc);
  return found;
}

// Runs the main context until the processes behind the pidfds have ended, or
// for limit_ms at most; closes the pidfds.
void wait_for_processes(std::vector<int> pidfds, guint limit_ms) {
  if (pidfds.empty()) return;
  struct Wait {
    GMainLoop* loop;
    std::size_t left;
  } wait{g_main_loop_new(nullptr, FALSE), pidfds.size()};
  std::vector<GSource*> sources;
  for (int fd : pidfds) {
    GSource* ended = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(ended, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                            auto* w = static_cast<Wait*>(data);
                            if (--w->left == 0) g_main_loop_quit(w->loop);
                            return G_SOURCE_REMOVE;
                          }),
                          &wait, nullptr);
    sources.push_back(ended);
  }
  GSource* limit = g_timeout_source_new(limit_ms);
  g_source_set_callback(
      limit,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        std::fprintf(stderr, "web storage: the network process did not end in time\n");
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  sources.push_back(limit);
  for (GSource* source : sources) g_source_attach(source, nullptr);
  g_main_loop_run(wait.loop);
  for (GSource* source : sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_loop_unref(wait.loop);
  for (int fd : pidfds) close(fd);
}

// The GL vendor loader's search: a list of vendor files, or folders of them.
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";

struct DialogState {
  app::Responder respond;
  bool yes_no = false;
};

}  // namespace

bool run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    call_guarded(fn);
    return true;
  }
  auto& state = loop_state();
  std::lock_guard lock(state.mutex);
  if (state.over) {
    state.parked.push_back(std::move(fn));
    return false;
  }
  // Always queued, even when this thread could take the context for a
  // moment: the window's code runs on the main thread only.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (!loop_over()) call_guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

struct Shell::Impl final : app::PluginHost {
  Shell& owner;
  ShellOptions opts;
  app::Bridge bridge{*this};
  GObjectPtr<GtkApplication> application;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWindow* window = nullptr;    // owned by GTK while it exists
  WebKitWebView* view = nullptr;  // owned by the window
  bool gpu = false;               // a DRM render node exists
  bool software_gl_held = false;
  bool setup_done = false;
  bool restart_requested = false;
  int exit_status = 0;
  // Calls queued for the main loop check this before touching the window.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  Impl(Shell& s, ShellOptions o) : owner(s), opts(std::move(o)) {}

  // Without a GPU, GL in this process means Mesa's software renderer and the
  // LLVM it links: tens of MiB mapped and relocated for nothing, since the
  // window draws with cairo and the engine, with compositing off, hands over
  // its frames in shared memory. GTK would load it to pick GL-capable visuals,
  // the web context to open a GL display it never draws with. Both only look
  // at start-up: GTK when it opens the display, the GL vendor loader the first
  // time the web context asks. A user's own setting of any of these stands.
  void hold_software_gl() {
    if (g_getenv("GDK_GL") || g_getenv(kEglVendorFiles) || g_getenv(kEglVendorDirs)) return;
    g_setenv("GDK_GL", "disable", TRUE);
    g_setenv(kEglVendorDirs, "/dev/null", TRUE);  // no vendor to find
    software_gl_held = true;
  }

  // Once GTK is up and the web context made. The engine's web process does
  // need a GL display (it cannot start without one), and it and every
  // program started from here inherit this environment.
  void release_software_gl() {
    if (!std::exchange(software_gl_held, false)) return;
    g_unsetenv("GDK_GL");
    g_unsetenv(kEglVendorDirs);
  }

  // --- PluginHost ---------------------------------------------------------

  void message_dialog(const json& args, app::Responder respond) override {
    std::string kind = text_or(args, "kind", "info");
    std::string buttons = text_or(args, "buttons", "Ok");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkButtonsType shown = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                           : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                   : GTK_BUTTONS_OK;
    std::string message = text_or(args, "message", "");
    GtkWidget* dialog = gtk_message_dialog_new(
        window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, shown, "%s", message.c_str());
    std::string title = text_or(args, "title", "");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* state = new DialogState{std::move(respond), buttons == "YesNo"};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* st = static_cast<DialogState*>(data);
          if (st->respond) {
            const char* answer = response == GTK_RESPONSE_YES  ? "Yes"
                                 : response == GTK_RESPONSE_NO ? "No"
                                 : response == GTK_RESPONSE_OK ? "Ok"
                                 : st->yes_no                  ? "No"
                                                               : "Cancel";
            auto respond = std::exchange(st->respond, nullptr);
            respond(json(answer));
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        state,
        +[](gpointer data, GClosure*) {
          auto* st = static_cast<DialogState*>(data);
          // Closed without an answer (the window went away): still answer once.
          if (st->respond) st->respond(json(st->yes_no ? "No" : "Cancel"));
          delete st;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  std::expected<void, std::string> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open the address";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    return {};
  }

  void restart() override {
    restart_requested = true;
    owner.quit();
  }

  void deliver(std::uint64_t event_id, std::int64_t callback_id, json data) override {
    // Events of jobs that are still stopping after the window went: nobody
    // is left to see them, so they are not even kept.
    if (loop_over()) return;
    std::weak_ptr<int> token = alive;
    run_on_main([this, token, event_id, callback_id, text = dump(data)] {
      // A listener of a page that has gone meanwhile: its callback id may
      // name another function in the page that replaced it.
      if (token.expired() || !view || !bridge.listening(event_id)) return;
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert_value(&dict, "id", g_variant_new_int64(callback_id));
      g_variant_dict_insert_value(&dict, "data", g_variant_new_string(text.c_str()));
      // The data travels as an argument, never spliced into script text.
      webkit_web_view_call_async_javascript_function(
          view, "window.__QMV_IPC__.runCallback(id, JSON.parse(data));", -1,
          g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // --- window -------------------------------------------------------------

  void focus_main_window() {
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    app::AssetResponse r;
    if (self->opts.assets) {
      r = app::serve_asset(*self->opts.assets, webkit_uri_scheme_request_get_uri(request), kOrigin,
                           self->opts.config.csp, self->opts.config.csp_no_extend);
    } else {
      r.status = 404;
      r.mime = "text/plain";
    }
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window
                                                                      : NavigationKind::navigation;
    // The bridge is meant for the embedded page alone.
    if (allow_navigation(kind, uri ? uri : "")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // The Paste button reads the clipboard through this request; nothing else
  // is granted.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer) {
    const char* page = webkit_web_view_get_uri(view);
    auto kind = WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ? PermissionKind::clipboard_read
                                                                : PermissionKind::other;
    if (allow_permission(kind, page ? page : "")) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // A new page starts without listeners: those of the page it replaces
  // would otherwise stay, and each event would reach it once more per load.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->bridge.forget_listeners();
  }

  static MenuEntry menu_entry(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) return MenuEntry::separator;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return MenuEntry::copy;
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return MenuEntry::cut;
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return MenuEntry::paste;
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return MenuEntry::select_all;
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return MenuEntry::copy_link;
      default:
        return MenuEntry::other;
    }
  }

  // The web view's own menu would reload the page, open links in the window
  // or download them behind the program's back; only editing and copying a
  // link's address are left. An empty menu is not shown.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> items;
    std::vector<MenuEntry> entries;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      items.push_back(item);
      entries.push_back(menu_entry(item));
    }
    auto keep = trim_context_menu(entries);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
    }
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  // Every download is the program's own work, with its history; one that the
  // web view starts by itself never gets anywhere.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    app::CallOrigin origin;
    origin.window = self->opts.config.window.label;
    const char* page = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    origin.local = page && is_served_page(page);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    auto holder = std::make_shared<ReplyHolder>(reply, jsc_value_get_context(value));
    self->bridge.handle(text, origin, [holder](app::BridgeResult result) {
      run_on_main([holder, result = std::move(result)] { holder->send(result); });
    });
    return TRUE;
  }

  void set_icon() {
    if (!opts.assets) return;
    auto png = opts.assets->get("/mascot.png");
    if (!png) return;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()),
                                      png->size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!full) return;
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR));
    if (icon) gtk_window_set_icon(window, icon.get());
  }

  void add_script(const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }

  void create_window() {
    const auto& w = opts.config.window;
    // The page's web storage lives beside the program's own data, under the
    // identifier, so it survives restarts whatever the executable is called.
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + opts.config.identifier;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + opts.config.identifier;
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", (data_dir + "/webview").c_str(), "base-cache-directory",
        (cache_dir + "/webview").c_str(), nullptr));
    // One small local page: past a modest size the web process gives back
    // what it can (caches, collected script memory) rather than growing to
    // the defaults' larger limit, checked at the defaults' pace.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
    context = GObjectPtr<WebKitWebContext>(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                        "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    release_software_gl();
    // No page cache or memory cache of visited pages: there is one page, and
    // it never navigates.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context.get(), kScheme, &Impl::on_scheme, this, nullptr);
    g_signal_connect(context.get(), "download-started", G_CALLBACK(&Impl::on_download_started),
                     nullptr);
    auto* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-with-reply-received::qmv",
                     G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "qmv",
                                                                           nullptr);
    add_script(std::string(kBridgeScript));
    if (!opts.extra_script.empty()) add_script(opts.extra_script);

    WebKitSettings* settings = webkit_settings_new();
    if (!gpu) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", content.get(), "settings", settings,
                                        nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);
    // The page's load starts now: the web process comes up while the window
    // is being built around the view.
    std::string start = std::string(kServedPagePrefix) + w.url;
    webkit_web_view_load_uri(view, start.c_str());
    // Files dropped on the window are the shell's, not the page's: the web
    // view never navigates to one.
    gtk_drag_dest_unset(GTK_WIDGET(view));

    window = GTK_WINDOW(gtk_application_window_new(application.get()));
    gtk_window_set_title(window, w.title.c_str());
    gtk_window_set_default_size(window, w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (w.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, w.resizable);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->window = nullptr;
                       self->view = nullptr;
                     }),
                     this);
    gtk_widget_show_all(GTK_WIDGET(window));
  }

  // Lets go of the web engine and waits, bounded, for its network process to
  // put what the page stored on disk and end. Main thread, after the loop:
  // calls from other threads stay parked while the main context runs here.
  void close_web_engine() {
    auto storage = storage_processes();
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
    content.reset();
    context.reset();
    wait_for_processes(std::move(storage), kStorageCloseLimitMs);
  }

  void run_setup() {
    if (!opts.setup) return;
    auto handler = opts.setup(owner);
    if (!handler) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   handler.error().c_str());
      exit_status = 1;
      if (window) gtk_widget_destroy(GTK_WIDGET(window));
      g_application_quit(G_APPLICATION(application.get()));
      return;
    }
    bridge.set_handler(std::move(*handler));
    setup_done = true;
  }

  static void on_activate(GtkApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A later start in the same session lands here in the first process.
    if (self->window) {
      self->focus_main_window();
      return;
    }
    if (self->setup_done || self->exit_status != 0) return;
    self->create_window();
    self->run_setup();
  }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

Shell::~Shell() = default;

int Shell::run(int argc, char** argv) {
  auto& im = *impl_;
  im.gpu = has_render_node();
  if (!im.gpu) im.hold_software_gl();
  // Decided before GTK starts, which is when its bridge would connect; the
  // web process is told the same (an empty bus address). A user's own
  // setting stands.
  if (!g_getenv("NO_AT_BRIDGE") && !g_getenv("WEBKIT_A11Y_BUS_ADDRESS") &&
      !accessibility_bus_running()) {
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("WEBKIT_A11Y_BUS_ADDRESS", "", TRUE);
  }
  im.application = GObjectPtr<GtkApplication>(
      gtk_application_new(im.opts.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(im.application.get(), "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  // A polite stop from the session ends the loop like closing the window, so
  // the engine still shuts down.
  guint signal_sources[2] = {};
  int next_source = 0;
  for (int signal_number : {SIGINT, SIGTERM}) {
    signal_sources[next_source++] = g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          static_cast<Shell*>(data)->quit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Registering starts GTK, which names the window class after the program.
  if (!g_get_prgname() && argc > 0) {
    char* base = g_path_get_basename(argv[0]);
    g_set_prgname(base);
    g_free(base);
  }
  // Registering claims the single-instance name, or finds the running
  // instance; a later start then only asks that one to show its window.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(im.application.get()), nullptr, &error)) {
    std::fprintf(stderr, "error while running the application: %s\n",
                 error ? error->message : "registration failed");
    g_clear_error(&error);
    for (guint source : signal_sources) {
      if (source) g_source_remove(source);
    }
    return 1;
  }
  // Arguments change nothing: only the program name goes to the application.
  char* first[] = {argc > 0 ? argv[0] : const_cast<char*>("harbinfold"), nullptr};
  set_loop_over(false);
  int status = g_application_run(G_APPLICATION(im.application.get()), 1, first);
  set_loop_over(true);
  for (guint source : signal_sources) {
    if (source) g_source_remove(source);
  }
  // The window must be off the screen before the shutdown wait begins.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  im.close_web_engine();
  if (im.setup_done && im.opts.on_exit) im.opts.on_exit();
  if (im.exit_status != 0) status = im.exit_status;
  im.alive.reset();
  // Give up the single-instance name before a restart claims it again.
  im.application.reset();
  if (im.restart_requested && status == 0 && argc > 0) {
    // Releasing the name is an asynchronous bus call: make sure it has left
    // before the new image asks for the name, or it would find itself second.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // The data lock's descriptor is close-on-exec, so the new image takes it
    // afresh.
    execv("/proc/self/exe", argv);
    std::perror("restart failed");
    return 1;
  }
  return status;
}

void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->bridge.emit(event, payload);
}

void Shell::quit() {
  auto* im = impl_.get();
  std::weak_ptr<int> token = im->alive;
  run_on_main([im, token] {
    if (token.expired() || !im->application) return;
    if (im->window) gtk_widget_destroy(GTK_WIDGET(im->window));
    g_application_quit(G_APPLICATION(im->application.get()));
  });
}

void Shell::snapshot(const std::filesystem::path& png, std::function<void(bool)> done) {
  auto* im = impl_.get();
  if (!im->view) {
    done(false);
    return;
  }
  struct Job {
    std::filesystem::path path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      im->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = surface &&
                  cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface) cairo_surface_destroy(surface);
        job->done(ok);
      },
      new Job{png, std::move(done)});
}

}  // namespace qmv::shell
