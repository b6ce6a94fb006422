/*
 * Runs the page's commands from a fixed table. Each entry maps a name to a function that reads its
 * arguments from the JSON object, calls the engine or the desktop services, and turns the result
 * into an Answer. invoke_handler looks the name up, refuses engine commands while no engine is
 * registered, and turns any exception into a rejection, so each call ends with a value or a text.
 * The file helpers resolve an item's stored path, check that it still exists and hand it to the
 * shell's opener, whose error text goes through shown_text before the page sees it.
 */
#include "commands/commands.hpp"

#include <system_error>

#include <fmt/format.h>

#include "qmv/core/io.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"
#include "qmv/model/settings.hpp"
#include "qmv/model/start_request.hpp"

namespace qmv::commands {

namespace {

constexpr std::string_view kMovedText = "The file was moved or deleted.";
// list_items always asks the store for at most this many items, starting at offset 0.
constexpr std::uint32_t kListLimit = 1000;
constexpr std::string_view kFolderNameNotTextText =
    "This folder's name is not valid text, so it cannot be saved exactly. Rename the folder or "
    "choose another one.";

// For example ("stop", "id", "expected a string") gives "invalid args `id` for command `stop`:
// expected a string".
std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// Returns a pointer into args, valid only while args lives. Arguments that are not an object fail
// for every key before any lookup.
std::expected<const Args*, std::string> member(std::string_view command, const Args& args,
                                               std::string_view key) {
  if (!args.is_object())
    return std::unexpected(argument_error(command, key, "arguments are not an object"));
  auto it = args.find(key);
  if (it == args.end()) {
    // The missing-key text repeats command and key inside the common wrapper: "invalid args `id`
    // for command `stop`: command stop missing required key id".
    return std::unexpected(argument_error(
        command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  return &*it;
}

std::expected<std::string, std::string> text_arg(std::string_view command, const Args& args,
                                                 std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(argument_error(command, key, "expected a string"));
  }
  // Nothing is converted: a number or null given for a text key is rejected, not turned into a
  // string.
  return (*value)->get<std::string>();
}

template <class T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return result->serialize();
}

Answer null_answer(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // A successful command without a value answers JSON null.
  return nlohmann::ordered_json(nullptr);
}

// The thirteen commands, each with what it does. Only choose_folder works
// without the engine: it opens a dialog and nothing else.
struct Command {
  std::string_view name;
  bool needs_engine;
  // Captureless lambdas convert to this plain function pointer, which lets kCommands be constexpr.
  Answer (*run)(const CommandContext& context, std::string_view name, const Args& args);
};

// Names must be unique, since find_command returns the first entry that matches.
constexpr Command kCommands[] = {
    {"video_info", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto url = text_arg(name, args, "url");
       if (!url) return std::unexpected(url.error());
       return to_answer(c.engine->info(*url));
     }},
    {"start", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto value = member(name, args, "item");
       if (!value) return std::unexpected(value.error());
       // A deserialisation failure is rewrapped as an argument error on "item", so the page sees
       // the same prefix as for a missing key.
       auto request = NewItem::deserialize(**value);
       if (!request)
         return std::unexpected(argument_error(name, "item", request.error().message()));
       return to_answer(c.engine->start(std::move(*request)));
     }},
    {"stop", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto id = text_arg(name, args, "id");
       if (!id) return std::unexpected(id.error());
       // stop always answers null: the engine silently ignores an id that is neither running nor
       // queued.
       c.engine->stop(*id);
       return nlohmann::ordered_json(nullptr);
     }},
    {"retry", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto id = text_arg(name, args, "id");
       if (!id) return std::unexpected(id.error());
       return to_answer(c.engine->retry(*id));
     }},
    {"list_items", true,
     [](const CommandContext& c, std::string_view, const Args&) -> Answer {
       auto items = c.engine->store().list_items(kListLimit, 0, std::nullopt);
       if (!items) return std::unexpected(items.error().message());
       nlohmann::ordered_json list = nlohmann::ordered_json::array();
       for (const auto& item : *items) list.push_back(item.serialize());
       return list;
     }},
    {"remove_item", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto id = text_arg(name, args, "id");
       if (!id) return std::unexpected(id.error());
       return null_answer(c.engine->remove_item(*id));
     }},
    {"clear_history", true,
     [](const CommandContext& c, std::string_view, const Args&) -> Answer {
       // Answers with the count the store reports, as a JSON number.
       auto count = c.engine->store().clear_history();
       if (!count) return std::unexpected(count.error().message());
       return nlohmann::ordered_json(*count);
     }},
    {"get_settings", true,
     [](const CommandContext& c, std::string_view, const Args&) -> Answer {
       return to_answer(c.engine->settings());
     }},
    {"set_settings", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto value = member(name, args, "settings");
       if (!value) return std::unexpected(value.error());
       auto settings = Settings::deserialize(**value);
       if (!settings) {
         return std::unexpected(argument_error(name, "settings", settings.error().message()));
       }
       return to_answer(c.engine->set_settings(std::move(*settings)));
     }},
    {"import_legacy", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto json = text_arg(name, args, "json");
       if (!json) return std::unexpected(json.error());
       auto imported = c.engine->import_legacy(*json);
       if (!imported) return std::unexpected(imported.error());
       return nlohmann::ordered_json(*imported);
     }},
    {"choose_folder", false,
     [](const CommandContext& c, std::string_view, const Args&) -> Answer {
       return choose_folder(c.desktop);
     }},
    {"open_file", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       auto id = text_arg(name, args, "id");
       if (!id) return std::unexpected(id.error());
       return open_file(*c.engine, c.desktop, *id);
     }},
    {"open_folder", true,
     [](const CommandContext& c, std::string_view name, const Args& args) -> Answer {
       // The id is optional here. An absent key, a null value or arguments that are not an object
       // all open the output folder; only a present non-string id is rejected.
       std::optional<std::string> id;
       if (args.is_object()) {
         auto it = args.find("id");
         if (it != args.end() && !it->is_null()) {
           if (!it->is_string())
             return std::unexpected(argument_error(name, "id", "expected a string"));
           id = it->get<std::string>();
         }
       }
       return open_folder(*c.engine, c.desktop, std::move(id));
     }},
};

// A linear scan over the thirteen entries.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

Answer invoke_handler(const CommandContext& context, std::string_view name, const Args& args) {
  const Command* command = find_command(name);
  if (!command) return std::unexpected(fmt::format("command {} not found", name));
  try {
    // choose_folder is the only entry with needs_engine false, so it answers before setup has
    // registered the engine.
    if (command->needs_engine && !context.engine) {
      return std::unexpected(
          fmt::format("state not managed for field `engine` on command `{}`", name));
    }
    return command->run(context, name, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string(kCommandFailedText));
  }
}

std::expected<std::filesystem::path, std::string> item_file_path(engine::Engine& engine,
                                                                 const std::string& id) {
  auto item = engine.item(id);
  if (!item) return std::unexpected(item.error());
  // A record without a stored path is reported the same way as a file that has vanished.
  if (!item->file_path) return std::unexpected(std::string(kMovedText));
  std::filesystem::path path(*item->file_path);
  std::error_code ec;
  // Following links; a folder counts as well as a file.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) {
    return std::unexpected(std::string(kMovedText));
  }
  return path;
}

// The opener's words may quote the path, whose name comes from the media's
// title: they are shown as any outside text is.
static std::expected<void, std::string> opener_result(std::expected<void, std::string> opened) {
  if (!opened) return std::unexpected(shown_text(opened.error()).str());
  return {};
}

std::expected<void, std::string> open_with_shell(const DesktopServices& desktop,
                                                 const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A status error maps to its errno text, and a missing path to ENOENT's text.
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(IoError::from_errno(ec ? ec.value() : ENOENT).message());
  }
  // An empty std::function means the shell supplies no opener; calling it would throw
  // std::bad_function_call.
  if (!desktop.open_path) return std::unexpected(std::string("no opener is available"));
  return opener_result(desktop.open_path(path));
}

Answer open_file(engine::Engine& engine, const DesktopServices& desktop, const std::string& id) {
  auto path = item_file_path(engine, id);
  if (!path) return std::unexpected(path.error());
  return null_answer(open_with_shell(desktop, *path));
}

Answer open_folder(engine::Engine& engine, const DesktopServices& desktop,
                   std::optional<std::string> id) {
  if (id) {
    auto path = item_file_path(engine, *id);
    if (!path) return std::unexpected(path.error());
    if (!desktop.show_in_folder) return std::unexpected(std::string("no opener is available"));
    // show_in_folder gets the item's own path, not its parent folder.
    return null_answer(opener_result(desktop.show_in_folder(*path)));
  }
  // Without an id, the output folder from the settings is opened. It is created first, so a folder
  // that does not exist yet still opens.
  auto settings = engine.settings();
  if (!settings) return std::unexpected(settings.error());
  std::filesystem::path folder(settings->output_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).message());
  return null_answer(open_with_shell(desktop, folder));
}

Answer choose_folder(const DesktopServices& desktop) {
  if (!desktop.pick_folder) return nlohmann::ordered_json(nullptr);
  auto chosen = desktop.pick_folder();
  // A cancel and an empty choice both answer null, the same as having no picker at all.
  if (!chosen || chosen->empty()) return nlohmann::ordered_json(nullptr);
  // The choice is saved as text: a name that is no valid text would be
  // saved, and then created, as another folder's name.
  if (!is_utf8(chosen->native())) return std::unexpected(std::string(kFolderNameNotTextText));
  // The native name goes to the page unchanged, as a JSON string.
  return nlohmann::ordered_json(chosen->native());
}

}  // namespace qmv::commands
