#pragma once

// The desktop's services as the program uses them: the system's default
// handler, the file manager, the folder picker, the message box and the
// clipboard.

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "commands/desktop_services.hpp"

namespace qmv::shell {

// Opens a file or folder with the system's default handler. Any thread.
std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Shows the path selected in the file manager (FileManager1.ShowItems), else
// opens the folder that holds it. Any thread.
std::expected<void, std::string> show_in_folder(const std::filesystem::path& path);
// The system's folder picker with its defaults: no title, no starting
// folder, no filters and no owner window, so the main window stays usable
// while it is open. Blocks the calling worker thread (never the main thread)
// until the user answers. nullopt when cancelled, and at once once the event
// loop has ended.
std::optional<std::filesystem::path> pick_folder();

// Opens an address with the system's default handler. Any thread.
std::expected<void, std::string> open_url(const std::string& url);

// The page's message box, modal over parent (args: "message", "title",
// "kind" of "info", "warning" or "error", and "buttons" of "Ok", "OkCancel"
// or "YesNo"). respond gets the pressed button's name once: "Yes", "No",
// "Ok" or "Cancel", and "No" or "Cancel" when the box closes without an
// answer. Main thread.
void message_dialog(GtkWindow* parent, const nlohmann::ordered_json& args, app::Responder respond);

// The clipboard's or the selection's text for the page's pastes: GTK's text
// request, which takes every form X11 and Wayland owners offer text in
// (UTF8_STRING, STRING and the text/plain types) and never waits with the
// loop stopped. respond gets the text, or null when there is none. Main
// thread.
void read_clipboard_text(app::Selection which, app::Responder respond);

// The first three above, as the file and folder commands use them.
commands::DesktopServices desktop_services();

}  // namespace qmv::shell
