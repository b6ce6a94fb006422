// Start-up: what interrupted work left in the download folder goes, and the
// stored queued items are admitted again.

#include "engine/engine.hpp"

#include <sys/stat.h>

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

// A folder as the file system knows it, whatever name leads to it.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

// Where the items say their files are: a run's folder that holds one stays,
// since a result that could not be placed waits there under the item's
// name when its folder could not even be renamed as kept. Folders are told
// apart by what they are, not by how they are named: the download folder
// may since be set through a link, or under another spelling.
class NamedFolders {
 public:
  NamedFolders(const Store& store, std::uint32_t all_rows) : store_(store), all_rows_(all_rows) {}

  bool contains(const fs::path& folder) {
    if (!folders_) read_items();
    // Items that cannot be read might name any folder: all stay.
    if (unread_) {
      kept_unread_.push_back(folder);
      return true;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return folders_->contains(FolderId{st.st_dev, st.st_ino});
  }

  // Says once which run folders stay because the items could not be read.
  void tell_kept() const {
    if (kept_unread_.empty()) return;
    std::string names;
    for (const auto& folder : kept_unread_) {
      if (!names.empty()) names += ", ";
      names += path_to_text(folder);
    }
    std::fprintf(stderr,
                 "yt-dlp run folders stay, as the list of downloads cannot be read (%s): %s\n",
                 unread_->c_str(), names.c_str());
  }

 private:
  void read_items() {
    folders_.emplace();
    auto items = store_.list_items(all_rows_, 0, std::nullopt);
    if (!items) {
      unread_ = items.error().message();
      return;
    }
    std::set<fs::path> parents;
    for (const auto& item : *items) {
      if (!item.file_path) continue;
      if (auto path = absolute_path(fs::path(*item.file_path)))
        parents.insert(path->lexically_normal().parent_path());
    }
    // Each folder is looked at once, through every link on its way.
    for (const auto& parent : parents) {
      struct stat st {};
      if (::stat(parent.c_str(), &st) == 0) folders_->insert(FolderId{st.st_dev, st.st_ino});
    }
  }

  const Store& store_;
  std::uint32_t all_rows_;
  std::optional<std::set<FolderId>> folders_;
  std::optional<std::string> unread_;
  std::vector<fs::path> kept_unread_;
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
  named.tell_kept();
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
