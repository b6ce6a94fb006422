#include "shell/window.hpp"

#include <memory>
#include <utility>

#include "shell/policy.hpp"

namespace qmv::shell {
namespace {

constexpr guint kWebMemoryLimitMiB = 256;

void set_icon(GtkWindow* window, const app::AssetTable* assets) {
  if (!assets) return;
  auto png = assets->get("/mascot.png");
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

}  // namespace

GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier) {
  // The page's web storage lives beside the program's own data, under the
  // identifier, so it survives restarts whatever the executable is called.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + identifier;
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", (data_dir + "/webview").c_str(), "base-cache-directory",
      (cache_dir + "/webview").c_str(), nullptr));
  // One small local page: past a modest size the web process gives back
  // what it can (caches, collected script memory) rather than growing to
  // the defaults' larger limit, checked at the defaults' pace.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  GObjectPtr<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  // No page cache or memory cache of visited pages: there is one page, and
  // it never navigates.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitWebView* make_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                             bool gpu) {
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

void show_served_page(WebKitWebView* view, const std::string& url) {
  std::string start = std::string(kServedPagePrefix) + url;
  webkit_web_view_load_uri(view, start.c_str());
  // Files dropped on the window are the shell's, not the page's: the web
  // view never navigates to one.
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

void build_main_window(MainWindow& main, GtkApplication* application, WebKitWebView* view,
                       const app::WindowConfig& config, const app::AssetTable* assets) {
  main.view = view;
  main.window = GTK_WINDOW(gtk_application_window_new(application));
  GtkWindow* window = main.window;
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  set_icon(window, assets);
  main.layers = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(main.layers), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(main.layers));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* gone = static_cast<MainWindow*>(data);
                     gone->window = nullptr;
                     gone->layers = nullptr;
                     gone->view = nullptr;
                   }),
                   &main);
  gtk_widget_show_all(GTK_WIDGET(window));
}

void focus_main_window(const MainWindow& main) {
  if (!main.window) return;
  gtk_widget_show(GTK_WIDGET(main.window));
  gtk_window_deiconify(main.window);
  gtk_window_present(main.window);
}

void snapshot_view(WebKitWebView* view, const std::filesystem::path& png,
                   std::function<void(bool)> done) {
  struct Job {
    std::filesystem::path path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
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
