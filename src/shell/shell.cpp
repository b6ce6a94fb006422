#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/asset_scheme.hpp"
#include "shell/bridge_glue.hpp"
#include "shell/desktop_gtk.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_revival.hpp"
#include "shell/platform.hpp"
#include "shell/policy_glue.hpp"
#include "shell/window.hpp"

namespace qmv::shell {
namespace {

using json = nlohmann::ordered_json;

// How long the end of the program waits for the page's web storage to reach
// the disk. It takes a blink; past this something is stuck, and the program
// ends anyway.
constexpr unsigned kStorageCloseLimitMs = 5000;

// Runs the program again in this process, after the single-instance name has
// gone; returns only when that failed.
int start_again(char** argv) {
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

}  // namespace

// The application's life: the window's parts, the setup hook and the end of
// the program. Each part's work is done by its own file: the window
// (window.hpp), the served page (asset_scheme.hpp), the page's limits
// (policy_glue.hpp), the bridge (bridge_glue.hpp) and the desktop services
// (desktop_gtk.hpp).
struct Shell::Impl final : app::PluginHost {
  Shell& owner;
  ShellOptions opts;
  app::Bridge bridge{*this};
  GObjectPtr<GtkApplication> application;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  MainWindow main;
  PageBridge page{bridge, opts.config.window.label, main};
  bool gpu = false;  // a DRM render node exists
  EnvironmentHold software_gl;
  EnvironmentHold script_engine;
  PageRevival revival{main, [this](WebKitWebView* view) { load_page(view); }};
  bool setup_done = false;
  bool restart_requested = false;
  int exit_status = 0;
  // Calls queued for the main loop check this before touching the window.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  Impl(Shell& s, ShellOptions o) : owner(s), opts(std::move(o)) {}

  // --- PluginHost ---------------------------------------------------------

  void message_dialog(const json& args, app::Responder respond) override {
    shell::message_dialog(main.window, args, std::move(respond));
  }

  std::expected<void, std::string> open_url(const std::string& url) override {
    return shell::open_url(url);
  }

  void read_clipboard_text(app::Selection which, app::Responder respond) override {
    shell::read_clipboard_text(which, std::move(respond));
  }

  void restart() override {
    restart_requested = true;
    owner.quit();
  }

  void deliver(std::uint64_t event_id, std::int64_t callback_id, json data) override {
    deliver_to_page(page, alive, event_id, callback_id, data);
  }

  // --- the application's life ---------------------------------------------

  void create_window() {
    context = make_web_context(opts.config.identifier);
    software_gl.release();
    serve_assets(context.get(), opts);
    refuse_web_downloads(context.get());

    content = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    attach_bridge(content.get(), page, opts.extra_script);

    WebKitWebView* view = make_web_view(context.get(), content.get(), gpu);
    apply_page_policy(view);
    forget_listeners_with_page(view, bridge);
    revival.watch(view);
    // The page's load starts now: the web process comes up while the window
    // is being built around the view.
    load_page(view);
    build_main_window(main, application.get(), view, opts.config.window, opts.assets);
  }

  // Loads the served page in view. A view without a web process starts one
  // for the load, with the script engine's settings held meanwhile: at start
  // and again after its web process has ended.
  void load_page(WebKitWebView* view) {
    hold_lean_script_engine(script_engine);
    show_served_page(view, opts.config.window.url);
    script_engine.release();
  }

  // Lets go of the web engine and waits, bounded, for its network process to
  // put what the page stored on disk and end. Main thread, after the loop:
  // calls from other threads stay parked while the main context runs here.
  void close_web_engine() {
    auto storage = storage_processes();
    if (main.window) gtk_widget_destroy(GTK_WIDGET(main.window));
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
      if (main.window) gtk_widget_destroy(GTK_WIDGET(main.window));
      g_application_quit(G_APPLICATION(application.get()));
      return;
    }
    bridge.set_handler(std::move(*handler));
    setup_done = true;
  }

  static void on_activate(GtkApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A later start in the same session lands here in the first process.
    if (self->main.window) {
      focus_main_window(self->main);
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
  if (!im.gpu) hold_software_gl_off(im.software_gl);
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
  // The engine's shutdown starts first, on a thread of its own (it never
  // needs this one), so that jobs stop at once while the web engine puts the
  // page's storage on disk here.
  std::thread shutdown;
  if (im.setup_done && im.opts.on_exit) {
    try {
      shutdown = std::thread(im.opts.on_exit);
    } catch (const std::system_error&) {
      im.opts.on_exit();
    }
  }
  im.close_web_engine();
  if (shutdown.joinable()) shutdown.join();
  if (im.exit_status != 0) status = im.exit_status;
  im.alive.reset();
  // Give up the single-instance name before a restart claims it again.
  im.application.reset();
  if (im.restart_requested && status == 0 && argc > 0) return start_again(argv);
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
    if (im->main.window) gtk_widget_destroy(GTK_WIDGET(im->main.window));
    g_application_quit(G_APPLICATION(im->application.get()));
  });
}

void Shell::snapshot(const std::filesystem::path& png, std::function<void(bool)> done) {
  auto* im = impl_.get();
  if (!im->main.view) {
    done(false);
    return;
  }
  snapshot_view(im->main.view, png, std::move(done));
}

}  // namespace qmv::shell
