#include "commands/commands.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "qmv/core/io.hpp"
#include "qmv/core/text.hpp"
#include "qmv/records/settings.hpp"
#include "qmv/records/start_request.hpp"

namespace qmv::commands {

namespace {

constexpr std::array<std::string_view, 13> kNames = {
    "video_info",    "start",         "stop",         "retry",        "list_items",
    "remove_item",   "clear_history", "get_settings", "set_settings", "import_legacy",
    "choose_folder", "open_file",     "open_folder",
};

constexpr std::string_view kMovedText = "The file was moved or deleted.";
constexpr std::uint32_t kListLimit = 1000;

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::expected<const Args*, std::string> member(std::string_view command, const Args& args,
                                               std::string_view key) {
  if (!args.is_object())
    return std::unexpected(argument_error(command, key, "arguments are not an object"));
  auto it = args.find(key);
  if (it == args.end()) {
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
  return (*value)->get<std::string>();
}

template <class T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return result->serialize();
}

Answer null_answer(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return nlohmann::ordered_json(nullptr);
}

Answer engine_command(engine::Engine& engine, const Desktop& desktop, std::string_view name,
                      const Args& args) {
  if (name == "video_info") {
    auto url = text_arg(name, args, "url");
    if (!url) return std::unexpected(url.error());
    return to_answer(engine.info(*url));
  }
  if (name == "start") {
    auto value = member(name, args, "item");
    if (!value) return std::unexpected(value.error());
    auto request = NewItem::deserialize(**value);
    if (!request) return std::unexpected(argument_error(name, "item", request.error().message()));
    return to_answer(engine.start(std::move(*request)));
  }
  if (name == "stop") {
    auto id = text_arg(name, args, "id");
    if (!id) return std::unexpected(id.error());
    engine.stop(*id);
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "retry") {
    auto id = text_arg(name, args, "id");
    if (!id) return std::unexpected(id.error());
    return to_answer(engine.retry(*id));
  }
  if (name == "list_items") {
    auto items = engine.store().list_items(kListLimit, 0, std::nullopt);
    if (!items) return std::unexpected(items.error().message());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& item : *items) list.push_back(item.serialize());
    return list;
  }
  if (name == "remove_item") {
    auto id = text_arg(name, args, "id");
    if (!id) return std::unexpected(id.error());
    return null_answer(engine.remove_item(*id));
  }
  if (name == "clear_history") {
    auto count = engine.store().clear_history();
    if (!count) return std::unexpected(count.error().message());
    return nlohmann::ordered_json(*count);
  }
  if (name == "get_settings") return to_answer(engine.settings());
  if (name == "set_settings") {
    auto value = member(name, args, "settings");
    if (!value) return std::unexpected(value.error());
    auto settings = Settings::deserialize(**value);
    if (!settings) {
      return std::unexpected(argument_error(name, "settings", settings.error().message()));
    }
    return to_answer(engine.set_settings(std::move(*settings)));
  }
  if (name == "import_legacy") {
    auto json = text_arg(name, args, "json");
    if (!json) return std::unexpected(json.error());
    auto imported = engine.import_legacy(*json);
    if (!imported) return std::unexpected(imported.error());
    return nlohmann::ordered_json(*imported);
  }
  if (name == "open_file") {
    auto id = text_arg(name, args, "id");
    if (!id) return std::unexpected(id.error());
    return open_file(engine, desktop, *id);
  }
  if (name == "open_folder") {
    std::optional<std::string> id;
    if (args.is_object()) {
      auto it = args.find("id");
      if (it != args.end() && !it->is_null()) {
        if (!it->is_string())
          return std::unexpected(argument_error(name, "id", "expected a string"));
        id = it->get<std::string>();
      }
    }
    return open_folder(engine, desktop, std::move(id));
  }
  return std::unexpected(fmt::format("command {} not found", name));
}

}  // namespace

bool is_command(std::string_view name) {
  for (auto known : kNames) {
    if (known == name) return true;
  }
  return false;
}

Answer run_command(const CommandContext& context, std::string_view name, const Args& args) {
  if (!is_command(name)) return std::unexpected(fmt::format("command {} not found", name));
  try {
    if (name == "choose_folder") return choose_folder(context.desktop);
    if (!context.engine) {
      return std::unexpected(
          fmt::format("state not managed for field `engine` on command `{}`", name));
    }
    return engine_command(*context.engine, context.desktop, name, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the command failed"));
  }
}

std::expected<std::filesystem::path, std::string> item_file_path(engine::Engine& engine,
                                                                 const std::string& id) {
  auto item = engine.item(id);
  if (!item) return std::unexpected(item.error());
  if (!item->file_path) return std::unexpected(std::string(kMovedText));
  std::filesystem::path path(*item->file_path);
  std::error_code ec;
  // Following links; a folder counts as well as a file.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) {
    return std::unexpected(std::string(kMovedText));
  }
  return path;
}

std::expected<void, std::string> open_with_shell(const Desktop& desktop,
                                                 const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(IoError::from_errno(ec ? ec.value() : ENOENT).message());
  }
  if (!desktop.open_path) return std::unexpected(std::string("no opener is available"));
  return desktop.open_path(path);
}

Answer open_file(engine::Engine& engine, const Desktop& desktop, const std::string& id) {
  auto path = item_file_path(engine, id);
  if (!path) return std::unexpected(path.error());
  return null_answer(open_with_shell(desktop, *path));
}

Answer open_folder(engine::Engine& engine, const Desktop& desktop, std::optional<std::string> id) {
  if (id) {
    auto path = item_file_path(engine, *id);
    if (!path) return std::unexpected(path.error());
    if (!desktop.show_in_folder) return std::unexpected(std::string("no opener is available"));
    return null_answer(desktop.show_in_folder(*path));
  }
  auto settings = engine.settings();
  if (!settings) return std::unexpected(settings.error());
  std::filesystem::path folder(settings->output_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).message());
  return null_answer(open_with_shell(desktop, folder));
}

Answer choose_folder(const Desktop& desktop) {
  if (!desktop.pick_folder) return nlohmann::ordered_json(nullptr);
  auto chosen = desktop.pick_folder();
  if (!chosen || chosen->empty()) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(path_to_text(*chosen));
}

}  // namespace qmv::commands
