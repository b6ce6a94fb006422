// The floor for the app's own figures: a plain GTK window holding one
// WebKitGTK web view with every setting at its default, showing the same
// built page from a folder, at the app's window size. Nothing else.
// Usage: plain_webview <built page folder>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

std::string g_root;

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The page's own files from the folder (a custom scheme, as the app serves
// them, because the page names its files from the root).
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/index.html";
  std::string file = g_root + path;
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(file));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: plain_webview <built page folder>\n");
    return 2;
  }
  g_root = argv[1];
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bench", &serve,
                                         nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 780);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
  return 0;
}
