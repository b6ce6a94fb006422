#pragma once

// The page when its web process ends under the window (a crash, a kill, its
// memory limit): a new web process and the page loaded again, as at start;
// the page rebuilds itself from the program's commands and events. One that
// keeps ending is left ended, and the window says so with a button to load
// the page again. The program's work goes on throughout.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/restart_budget.hpp"
#include "shell/window.hpp"

namespace qmv::shell {

class PageRevival {
 public:
  // load starts the page's load in a view, the way the first start does.
  PageRevival(MainWindow& main, std::function<void(WebKitWebView*)> load);
  PageRevival(const PageRevival&) = delete;
  PageRevival& operator=(const PageRevival&) = delete;

  // Watches the web process behind view, the view of main once the window
  // is built. This object must outlive view.
  void watch(WebKitWebView* view);

 private:
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data);
  void show_notice();
  void build_notice();
  void load_again();

  MainWindow& main_;
  std::function<void(WebKitWebView*)> load_;
  // A few new starts in a short while; past that the page stays down.
  RestartBudget budget_{3, std::chrono::minutes(1)};
  // The notice, once built; owned by the window.
  GtkWidget* notice_ = nullptr;
  GtkWidget* load_button_ = nullptr;
};

}  // namespace qmv::shell
