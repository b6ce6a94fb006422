/*
 * Brings the page back when its web process ends under the window. watch ties the view's
 * termination signal to on_terminated, which asks a RestartBudget for another start and, while one
 * is left, reloads the page through the load callback given at construction. Once the budget is
 * spent, a notice with a button goes over the page. Pressing the button hides the notice, refills
 * the budget and loads the page again.
 */
#include "shell/page_revival.hpp"

#include <cstdio>
#include <utility>

#include "shell/main_loop.hpp"

namespace qmv::shell {
namespace {

constexpr const char* kGaveUpText =
    "The page stopped unexpectedly several times in a short while and was not loaded again. "
    "Downloads and recordings go on.";
constexpr const char* kLoadAgainLabel = "Load the page again";

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  // Only the memory limit gets its own wording; every other reason reads as a crash.
  return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed";
}

}  // namespace

PageRevival::PageRevival(MainWindow& main, std::function<void(WebKitWebView*)> load)
    : main_(main), load_(std::move(load)) {}

void PageRevival::watch(WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&PageRevival::on_terminated), this);
}

void PageRevival::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                gpointer data) {
  auto* self = static_cast<PageRevival*>(data);
  // Ended on the program's own request, or while the window goes: nothing
  // to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A termination reported for any view other than the window's current one is ignored.
  if (loop_over() || view != self->main_.view) return;
  // With three starts a minute, ends at 0 s, 10 s and 20 s each reload the page. One at 30 s is
  // refused. One at 61 s drops the start at 0 s (61 − 0 ≥ 60) and reloads.
  if (self->budget_.take(RestartBudget::Clock::now())) {
    std::fprintf(stderr, "the page's web process ended (%s); loading the page again\n",
                 reason_text(reason));
    self->load_(view);
    return;
  }
  std::fprintf(stderr, "the page's web process ended (%s) again; the page stays down\n",
               reason_text(reason));
  self->show_notice();
}

void PageRevival::show_notice() {
  // Without the overlay there is nowhere to put the notice, so nothing is shown.
  if (!main_.layers) return;
  if (!notice_) build_notice();
  gtk_widget_show(notice_);
  gtk_widget_grab_focus(load_button_);
}

void PageRevival::build_notice() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* text = gtk_label_new(kGaveUpText);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 50);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label(kLoadAgainLabel);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  g_signal_connect_swapped(button, "clicked",
                           G_CALLBACK(+[](PageRevival* self) { self->load_again(); }), this);
  // Gone with the window.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<PageRevival*>(data);
                     self->notice_ = nullptr;
                     self->load_button_ = nullptr;
                   }),
                   this);
  gtk_widget_show_all(box);
  // Built once and then hidden or shown: a screen reader may still hold
  // what it read of it.
  gtk_widget_set_no_show_all(box, TRUE);
  notice_ = box;
  load_button_ = button;
  gtk_overlay_add_overlay(main_.layers, box);
}

void PageRevival::load_again() {
  if (notice_) gtk_widget_hide(notice_);
  if (!main_.view) return;
  // The user asked: the page gets its few tries again.
  budget_.clear();
  load_(main_.view);
  gtk_widget_grab_focus(GTK_WIDGET(main_.view));
}

}  // namespace qmv::shell
