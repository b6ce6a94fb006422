// Start-up: what interrupted work left in the download folder goes, and the
// stored queued items are admitted again.

#include "engine/engine.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qmv/core/in_use.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/paths.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/part_file.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::engine {

namespace {

namespace fs = std::filesystem;

// Where the items say their files are: a run's folder that holds one stays,
// since a result that could not be placed waits there under the item's
// name when its folder could not even be renamed as kept.
class NamedFolders {
 public:
  NamedFolders(const Store& store, std::uint32_t all_rows) : store_(store), all_rows_(all_rows) {}

  bool contains(const fs::path& folder) {
    if (!folders_) {
      folders_.emplace();
      auto items = store_.list_items(all_rows_, 0, std::nullopt);
      // Items that cannot be read might name any folder: all stay.
      if (!items) return unreadable_ = true;
      for (const auto& item : *items) {
        if (!item.file_path) continue;
        if (auto path = absolute_path(fs::path(*item.file_path)))
          folders_->insert(path->lexically_normal().parent_path());
      }
    }
    return unreadable_ || folders_->contains(folder);
  }

 private:
  const Store& store_;
  std::uint32_t all_rows_;
  std::optional<std::set<fs::path>> folders_;
  bool unreadable_ = false;
};

// Removes what interrupted downloads and yt-dlp runs left directly in the
// download folder: only what no running work, of this instance or another,
// holds the lock of. Where no lock can be had, nothing tells a leftover from
// another instance's running work: it stays, and that is said once. Every
// other failure is ignored: a leftover that stays does no harm.
void remove_leftovers(const fs::path& folder, NamedFolders& named) {
  static constexpr std::string_view kMuxingExts[] = {"mp4", "m4v", "mov", "mkv", "webm",
                                                     "ts",  "flv", "mp3", "m4a", "opus"};
  std::optional<IoError> cannot_tell;
  auto ask = [&](const std::optional<InUseLock>& lock) {
    if (lock && lock->state() == InUseLock::State::cannot_tell && !cannot_tell)
      cannot_tell = lock->error();
    return lock && lock->held();
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::string name = path_to_text(entry.filename());
    if (ytdlp::is_temp_dir_name(name)) {
      if (!named.contains(entry)) ask(ytdlp::remove_left_run_folder(entry));
      continue;
    }
    if (!name.ends_with(".meta")) continue;
    std::string partial = name.substr(0, name.size() - 5);
    if (!partial.ends_with(".part")) continue;
    auto text = read_file(entry);
    if (!text) continue;
    if (!text->starts_with("qmv-fetch 1\n") || !is_utf8(*text)) continue;
    // A download that still runs, in this process or another, holds its
    // side file's lock; its files stay.
    auto lock = fetch::lock_left_side_file(entry);
    if (!ask(lock)) continue;
    // Names built from the entry's own bytes, so that names that are not
    // valid text are still found.
    std::string raw = entry.filename().native();
    std::string raw_partial = raw.substr(0, raw.size() - 5);
    for (auto ext : kMuxingExts) {
      (void)remove_file(folder / (raw_partial + ".muxing." + std::string(ext)));
    }
    (void)remove_file(folder / raw_partial);
    (void)remove_file(entry);
  }
  if (cannot_tell) {
    std::fprintf(stderr,
                 "what interrupted downloads left in %s stays: no lock can be had there (%s), so "
                 "it cannot be told from the work of another running instance\n",
                 path_to_text(folder).c_str(), cannot_tell->message().c_str());
  }
}

}  // namespace

std::expected<void, std::string> Engine::recover() {
  // An interrupted job's leftovers lie in the folder it read, which may be
  // one that a later change of the setting left. Each folder is named as the
  // downloads name it: made absolute by its text alone, no link read.
  std::set<std::filesystem::path> swept;
  NamedFolders named(config_.store, kAllRows);
  auto sweep = [&](const std::string& text, bool left) {
    auto folder = absolute_path(std::filesystem::path(text));
    if (!folder || swept.contains(*folder)) return;
    // A left folder is searched only while it is still a folder: a link put
    // under its name since may lead anywhere, and only the folder of the
    // settings is trusted that far.
    std::error_code ec;
    if (left && !std::filesystem::is_directory(std::filesystem::symlink_status(*folder, ec)))
      return;
    remove_leftovers(*folder, named);
    swept.insert(std::move(*folder));
  };
  for (const auto& text : left_output_dirs()) sweep(text, true);
  if (auto current = settings()) sweep(current->output_dir, false);
  forget_left_output_dirs();
  Admission admission(*this);
  auto queued = config_.store.list_items(kAllRows, 0, ItemStatus::queued);
  if (!queued) return std::unexpected(queued.error().message());
  for (auto it = queued->rbegin(); it != queued->rend(); ++it) {
    std::string stored_id = it->id;
    auto admitted = enqueue(std::move(*it), stored_id);
    // An item removed meanwhile is simply not admitted.
    if (!admitted && admitted.error() != kNoItemText) return std::unexpected(admitted.error());
  }
  return {};
}

}  // namespace qmv::engine
