// The one-time import of the history and settings that the earlier web
// edition kept in the web view's local storage.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "qmv/core/json_dom.hpp"
#include "qmv/model/settings.hpp"
#include "qmv/store/settings_keys.hpp"
#include "qmv/store/store.hpp"
#include "schema.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace qmv {

namespace {

using Json = nlohmann::json;

// Legacy entries saved without a measured size wrote this placeholder.
constexpr std::int64_t kPlaceholderSize = 52428800;

// The two members of the hand-over.
constexpr std::string_view kHistoryMember = "qmv_download_history";
constexpr std::string_view kSettingsMember = "qmv_desktop_settings";

// Exactly one JSON value: a text with a NUL byte after it is no JSON text,
// whatever the parser would make of it. A byte-order mark before it is
// passed over: texts saved by other programs often begin with one, and it
// says nothing about the value.
std::optional<Json> parse(std::string_view text, LoneSurrogate lone) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return parse_json_text<Json>(text, lone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> int64_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool positive_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

bool accepted_setting(std::string_view key, const Json& value) {
  if (key == kDefaultOutputDirKey) {
    if (!value.is_string()) return false;
    const auto& dir = value.get_ref<const std::string&>();
    // Only a full path of this platform: a folder saved by the earlier
    // edition on another system (C:\…) would otherwise name a folder
    // relative to wherever the program runs.
    return !dir.empty() && dir.front() != '~' && is_full_folder_path(dir);
  }
  if (key == kMaxConcurrentDownloadsKey) return positive_integer(value);
  return value.is_boolean();
}

sql::Result<std::int64_t> import_legacy_item(sqlite3* db, const Json& entry) {
  std::string id = text_member(entry, "id");
  std::string url = text_member(entry, "url");
  if (id.empty() || url.empty()) return 0;

  Kind kind = Kind::video;
  auto is_live = entry.find("isLive");
  auto mode = entry.find("mode");
  if (is_live != entry.end() && is_live->is_boolean() && is_live->get<bool>()) {
    kind = Kind::live;
  } else if (mode != entry.end() && mode->is_string() && mode->get<std::string>() == "audio") {
    kind = Kind::audio;
  }

  std::optional<std::string> file_path;
  if (auto path = text_member(entry, "outputPath"); !path.empty()) file_path = std::move(path);

  std::optional<std::int64_t> size = int64_member(entry, "fileSize");
  if (size && (*size <= 0 || *size == kPlaceholderSize)) size.reset();

  std::optional<std::int64_t> completed = int64_member(entry, "completedAt");
  std::int64_t time = completed && *completed >= 1 ? *completed : now_ms();

  auto stmt = sql::Stmt::prepare(db, schema::kImportItem);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, id));
  QMV_TRY(stmt->bind_text(2, url));
  QMV_TRY(stmt->bind_text(3, text_member(entry, "title")));
  QMV_TRY(stmt->bind_text(4, text_member(entry, "author")));
  QMV_TRY(stmt->bind_text(5, text_member(entry, "thumbnail")));
  QMV_TRY(stmt->bind_text(6, text_member(entry, "platform")));
  QMV_TRY(stmt->bind_text(7, to_text(kind)));
  QMV_TRY(stmt->bind_text(8, text_member(entry, "quality")));
  QMV_TRY(stmt->bind_text(9, to_text(ItemStatus::done)));
  QMV_TRY(stmt->bind_optional_text(10, file_path));
  QMV_TRY(stmt->bind_optional_int(11, size));
  QMV_TRY(stmt->bind_int(12, time));
  return stmt->run();
}

sql::Result<std::int64_t> import_legacy_setting(sqlite3* db, std::string_view key,
                                                const Json& value) {
  auto stmt = sql::Stmt::prepare(db, schema::kImportSetting);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, key));
  QMV_TRY(stmt->bind_text(2, value.dump(-1, ' ', false, Json::error_handler_t::replace)));
  return stmt->run();
}

sql::Result<std::uint64_t> import_history(sqlite3* db, const Json& history) {
  std::uint64_t imported = 0;
  if (!history.is_array()) return imported;
  // Last to first, and existing ids are kept: of two entries with one id,
  // the later one in the array is the one stored.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    auto inserted = import_legacy_item(db, *it);
    if (!inserted) return std::unexpected(inserted.error());
    imported += static_cast<std::uint64_t>(*inserted);
  }
  return imported;
}

sql::Result<std::uint64_t> import_settings(sqlite3* db, const Json& settings) {
  std::uint64_t imported = 0;
  if (!settings.is_object()) return imported;
  for (std::string_view key : {kDefaultOutputDirKey, kMaxConcurrentDownloadsKey,
                               kAutoStartDownloadsKey, kNotifyOnCompletionKey}) {
    auto it = settings.find(key);
    if (it == settings.end() || !accepted_setting(key, *it)) continue;
    auto inserted = import_legacy_setting(db, key, *it);
    if (!inserted) return std::unexpected(inserted.error());
    imported += static_cast<std::uint64_t>(*inserted);
  }
  return imported;
}

// The members of a hand-over already imported, as recorded in the same
// database. A record that cannot be read names none.
sql::Result<std::set<std::string>> imported_members(sqlite3* db) {
  std::set<std::string> members;
  auto stmt = sql::Stmt::prepare(db, schema::kGetSetting);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, kLegacyImportedMembersKey));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return members;
  auto text = stmt->text(0);
  if (!text) return members;
  auto record = parse(*text, LoneSurrogate::replacement);
  if (!record || !record->is_array()) return members;
  for (const auto& member : *record) {
    if (member.is_string()) members.insert(member.get<std::string>());
  }
  return members;
}

sql::Result<void> record_imported_members(sqlite3* db, const std::set<std::string>& members) {
  auto stmt = sql::Stmt::prepare(db, schema::kSetSetting);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, kLegacyImportedMembersKey));
  QMV_TRY(stmt->bind_text(2, Json(members).dump()));
  QMV_TRY(stmt->run());
  return {};
}

// A member of the hand-over, decoded, and whether it was a stored text that
// is no JSON text.
struct Decoded {
  Json value;
  bool unreadable = false;
};

bool blank(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The earlier edition stored JSON texts inside local-storage strings; a
// string that does not parse is passed on as it is. A stored text of nothing
// but blanks counts as no member: it holds nothing to keep for a later try.
Decoded decode_member(Json& root, std::string_view key,
                      LoneSurrogate lone = LoneSurrogate::replacement) {
  if (!root.is_object()) return {nullptr};
  auto it = root.find(key);
  if (it == root.end()) return {nullptr};
  if (!it->is_string()) return {std::move(*it)};
  if (blank(it->get_ref<const std::string&>())) return {nullptr};
  auto parsed = parse(it->get_ref<const std::string&>(), lone);
  if (!parsed) return {std::move(*it), true};
  return {std::move(*parsed)};
}

// The download folder of the hand-over's settings, as written there.
std::optional<std::string> folder_of(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(kDefaultOutputDirKey);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A folder name that the earlier page cut inside a character holds a lone
// half of a surrogate pair, which reads as U+FFFD: a folder the user never
// had, which the first download would create. A folder that holds U+FFFD is
// read once more with the halves as another character; it held one exactly
// when it then reads differently.
bool cut_inside_a_character(std::string_view json, const std::string& folder) {
  if (folder.find("\xEF\xBF\xBD") == std::string::npos) return false;
  auto parsed = parse(json, LoneSurrogate::private_use);
  if (!parsed) return true;
  return folder_of(decode_member(*parsed, kSettingsMember, LoneSurrogate::private_use).value) !=
         folder;
}

// The page hands the same data over at every start until it is told that
// all of it is in. Each member is imported once, the first time it can be
// read, and recorded in the import's own transaction: a row the user removes
// after it stays removed, and a member that cannot be read is kept for a
// later try without holding back the other.
sql::Result<void> import_new_members(sqlite3* db, const Decoded& history, const Decoded& settings,
                                     bool folder_cut, ImportReport& report) {
  auto members = imported_members(db);
  if (!members) return std::unexpected(members.error());
  bool recorded = false;
  auto take = [&](std::string_view name, const Decoded& member) {
    if (member.unreadable || member.value.is_null()) return false;
    if (!members->insert(std::string(name)).second) return false;
    recorded = true;
    return true;
  };
  if (take(kHistoryMember, history)) {
    auto rows = import_history(db, history.value);
    if (!rows) return std::unexpected(rows.error());
    report.items_imported = *rows;
  }
  if (take(kSettingsMember, settings)) {
    auto rows = import_settings(db, settings.value);
    if (!rows) return std::unexpected(rows.error());
    report.settings_imported = *rows;
    report.output_dir_left_out = folder_cut;
  }
  if (!recorded) return {};
  return record_imported_members(db, *members);
}

}  // namespace

Json Store::decode_legacy_value(Json& root, std::string_view key) {
  return decode_member(root, key).value;
}

std::expected<ImportReport, StoreError> Store::import_legacy(std::string_view json) {
  auto parsed = parse(json, LoneSurrogate::replacement);
  Json root = parsed ? std::move(*parsed) : nullptr;
  auto history = decode_member(root, kHistoryMember);
  auto settings = decode_member(root, kSettingsMember);

  ImportReport report;
  report.malformed = !(root.is_object() && (history.value.is_null() || history.value.is_array()) &&
                       (settings.value.is_null() || settings.value.is_object()));
  report.unreadable = !parsed || history.unreadable || settings.unreadable;
  // Decided before the lock: it may read the whole hand-over once more.
  bool folder_cut = false;
  if (auto folder = folder_of(settings.value)) folder_cut = cut_inside_a_character(json, *folder);
  if (folder_cut) settings.value.erase(kDefaultOutputDirKey);

  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  QMV_TRY(sql::exec(db, "BEGIN DEFERRED"));
  if (auto rows = import_new_members(db, history, settings, folder_cut, report); !rows) {
    sql::rollback_if_open(db);
    return std::unexpected(rows.error());
  }
  if (auto commit = sql::exec(db, "COMMIT"); !commit) {
    sql::rollback_if_open(db);
    return std::unexpected(commit.error());
  }
  return report;
}

}  // namespace qmv
