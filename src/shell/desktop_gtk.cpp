/*
 * Desktop services for the program, built on GIO and GTK: the default handler for paths and
 * addresses, the file manager, the folder picker, the message box and the clipboard. Paths become
 * file URIs before being launched. show_in_folder tries FileManager1 over the session bus and
 * otherwise opens the containing folder. pick_folder and message_dialog both keep their pending
 * answer on the heap, owned by the signal connection, so that an answer is given exactly once:
 * either from the response handler or, failing that, from the destroy notify. read_clipboard_text
 * hands GTK a heap Responder that its callback frees.
 */
#include "shell/desktop_gtk.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <utility>

#include "shell/shell.hpp"

namespace qmv::shell {
namespace {

using json = nlohmann::ordered_json;

// Non-string values, missing keys and args that are not objects all give the fallback. For
// example, {"kind":5} reads as "info".
std::string text_or(const json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The message box's pending answer, and whether "No" stands for no answer.
struct DialogState {
  // Emptied once it has been called.
  app::Responder respond;
  // Decides what an unlisted response reads as.
  bool yes_no = false;
};

std::string take_error(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// Launches the system's default handler for uri, or returns GLib's message or fallback.
std::expected<void, std::string> open_uri(const std::string& uri, const char* fallback) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error, fallback));
  }
  return {};
}

// Empty when GLib cannot convert the path, for example a relative one.
std::string file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  g_clear_error(&error);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (uri.empty()) return std::unexpected(std::string("cannot open ") + path.string());
  return open_uri(uri, "cannot open the file");
}

// The address goes unchanged to GIO, which picks the handler by its scheme.
std::expected<void, std::string> open_url(const std::string& url) {
  return open_uri(url, "cannot open the address");
}

std::expected<void, std::string> show_in_folder(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  GError* error = nullptr;
  // Any failure leaves bus null and takes the folder fallback.
  GDBusConnection* bus =
      uri.empty() ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus) {
    const char* uris[] = {uri.c_str(), nullptr};
    // Blocks for at most 5000 ms on the session bus.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    g_clear_error(&error);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager speaks the interface: open the folder instead.
  return open_path(path.has_parent_path() ? path.parent_path() : path);
}

std::optional<std::filesystem::path> pick_folder() {
  using Answer = std::promise<std::optional<std::filesystem::path>>;
  // Shared by the waiting thread, the queued task and the signal slot.
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  bool queued = run_on_main([answer] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto* slot = new std::shared_ptr<Answer>(answer);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto& promise = *static_cast<std::shared_ptr<Answer>*>(data);
          std::optional<std::filesystem::path> picked;
          if (response == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name) picked = std::filesystem::path(name);
            g_free(name);
          }
          // Reset after answering, so the destroy notify cannot set the value twice.
          if (promise) {
            promise->set_value(std::move(picked));
            promise.reset();
          }
          g_object_unref(dialog);
        }),
        slot,
        +[](gpointer data, GClosure*) {
          auto* p = static_cast<std::shared_ptr<Answer>*>(data);
          if (*p) (*p)->set_value(std::nullopt);
          delete p;
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // The window has gone: nobody could answer.
  if (!queued) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void message_dialog(GtkWindow* parent, const json& args, app::Responder respond) {
  std::string kind = text_or(args, "kind", "info");
  std::string buttons = text_or(args, "buttons", "Ok");
  // Only exact texts match. Anything else, such as "Warning", gives an info box.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  // Likewise, "okcancel" shows a single Ok button.
  GtkButtonsType shown = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                         : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                 : GTK_BUTTONS_OK;
  std::string message = text_or(args, "message", "");
  // "%s" keeps any percent signs in the message from acting as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      shown, "%s", message.c_str());
  std::string title = text_or(args, "title", "");
  if (!title.empty()) {
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // GTK names a message box after its kind ("Warning"); a screen reader
    // would announce that instead of what the box is about.
    atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
  }
  // Owned by the signal connection and freed by its destroy notify.
  auto* state = new DialogState{std::move(respond), buttons == "YesNo"};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* st = static_cast<DialogState*>(data);
        if (st->respond) {
          // Responses outside Yes, No and Ok, such as Escape or closing the box, read as "No" for
          // a Yes/No box and "Cancel" otherwise.
          const char* answer = response == GTK_RESPONSE_YES  ? "Yes"
                               : response == GTK_RESPONSE_NO ? "No"
                               : response == GTK_RESPONSE_OK ? "Ok"
                               : st->yes_no                  ? "No"
                                                             : "Cancel";
          // Emptied before the call, so the destroy notify cannot answer again.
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

void read_clipboard_text(app::Selection which, app::Responder respond) {
  // Selection::primary reads the selection; any other value reads the clipboard.
  gtk_clipboard_request_text(
      gtk_clipboard_get(which == app::Selection::primary ? GDK_SELECTION_PRIMARY
                                                         : GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        // The callback owns the heap Responder and frees it after its one call.
        std::unique_ptr<app::Responder> respond(static_cast<app::Responder*>(data));
        (*respond)(text ? json(text) : json(nullptr));
      },
      new app::Responder(std::move(respond)));
}

// Only the file and folder services are bundled; the message box, clipboard and open_url are
// reached directly.
commands::DesktopServices desktop_services() {
  return commands::DesktopServices{
      .open_path = &open_path,
      .show_in_folder = &show_in_folder,
      .pick_folder = &pick_folder,
  };
}

}  // namespace qmv::shell
