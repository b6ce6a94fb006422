#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/app_config.hpp"
#include "app/assets.hpp"
#include "shell/gobject_ptr.hpp"

namespace qmv::shell {

// The window "main" and the web view in it: all null before the window is
// built and again once it is destroyed.
struct MainWindow {
  GtkWindow* window = nullptr;  // owned by GTK while it exists
  // The window's child: the view, and the window's own notices over it.
  GtkOverlay* layers = nullptr;
  WebKitWebView* view = nullptr;  // owned by the window
};

// The page's web context: its web storage beside the program's own data,
// under the identifier, and a memory budget for one small page.
GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier);

// The view over the context and the page's scripts; without a GPU it never
// composites in hardware. A floating widget until it goes into the window.
WebKitWebView* make_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                             bool gpu);

// Starts loading the served page at the address url (relative to the page's
// root) in view.
void show_served_page(WebKitWebView* view, const std::string& url);

// Builds the window around view as config describes, with the page's emblem
// from assets as its icon, and shows it. main holds both until the window is
// destroyed.
void build_main_window(MainWindow& main, GtkApplication* application, WebKitWebView* view,
                       const app::WindowConfig& config, const app::AssetTable* assets);

// Brings the window to the front, out of the minimised state.
void focus_main_window(const MainWindow& main);

// Writes the visible part of view as a PNG; done(true) on success.
void snapshot_view(WebKitWebView* view, const std::filesystem::path& png,
                   std::function<void(bool)> done);

}  // namespace qmv::shell
