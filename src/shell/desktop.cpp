/*
 * Desktop services for the file and folder commands, built on GIO and GTK. open_path turns a path
 * into a file URI and launches the default handler. show_in_folder asks the session bus's
 * FileManager1 to select the item and falls back to opening the containing folder. pick_folder
 * queues a native folder chooser on the main thread and blocks its caller on a promise until the
 * dialog answers or is torn down. desktop_services bundles the three for the commands.
 */
#include "shell/desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/shell.hpp"

namespace qmv::shell {
namespace {

// Takes the GError's message, or fallback when there is none, and clears the error either way.
std::string take_error(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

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
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error, "cannot open the file"));
  }
  return {};
}

std::expected<void, std::string> show_in_folder(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  GError* error = nullptr;
  // The bus is only reached for a convertible path. Any failure leaves bus null and takes the
  // fallback.
  GDBusConnection* bus =
      uri.empty() ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus) {
    const char* uris[] = {uri.c_str(), nullptr};
    // A blocking call with a 5000 ms timeout. Its arguments are the URI list and an empty startup
    // id.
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
  // Shared by the waiting thread, the queued task and the signal slot. The promise lives until the
  // last of them lets go.
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  bool queued = run_on_main([answer] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // Owned by the signal connection and deleted by its destroy notify.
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
          // Answered once. Resetting the slot stops the destroy notify from setting the value a
          // second time.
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

commands::Desktop desktop_services() {
  return commands::Desktop{
      .open_path = &open_path,
      .show_in_folder = &show_in_folder,
      .pick_folder = &pick_folder,
  };
}

}  // namespace qmv::shell
