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

// Imports the history; counts into the report the rows inserted and, of
// those, the ones whose file name was left out (at the indexes in cut).
sql::Result<void> import_history(sqlite3* db, const Json& history, const std::set<std::size_t>& cut,
                                 ImportReport& report) {
  if (!history.is_array()) return {};
  // Last to first, and existing ids are kept: of two entries with one id,
  // the later one in the array is the one stored.
  for (std::size_t i = history.size(); i-- > 0;) {
    auto inserted = import_legacy_item(db, history[i]);
    if (!inserted) return std::unexpected(inserted.error());
    report.items_imported += static_cast<std::uint64_t>(*inserted);
    if (*inserted > 0 && cut.contains(i)) ++report.file_paths_left_out;
  }
  return {};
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
// database.
struct ImportedMembers {
  std::set<std::string> names;
  // The record exists but cannot be read: it counts as naming every member,
  // since a member taken in twice brings back rows the user removed.
  bool damaged = false;
};

bool is_member_name(std::string_view name) {
  return name == kHistoryMember || name == kSettingsMember;
}

sql::Result<ImportedMembers> imported_members(sqlite3* db) {
  ImportedMembers members;
  auto stmt = sql::Stmt::prepare(db, schema::kGetSetting);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, kLegacyImportedMembersKey));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return members;
  auto read = [&]() -> std::optional<std::set<std::string>> {
    auto text = stmt->text(0);
    if (!text) return std::nullopt;
    auto record = parse(*text, LoneSurrogate::replacement);
    if (!record || !record->is_array()) return std::nullopt;
    std::set<std::string> names;
    for (const auto& member : *record) {
      if (!member.is_string() || !is_member_name(member.get_ref<const std::string&>())) {
        return std::nullopt;
      }
      names.insert(member.get<std::string>());
    }
    return names;
  };
  if (auto names = read()) {
    members.names = std::move(*names);
  } else {
    members.names = {std::string(kHistoryMember), std::string(kSettingsMember)};
    members.damaged = true;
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

// A text of the hand-over that the earlier page cut inside a character
// holds a lone half of a surrogate pair, which reads as U+FFFD: a name the
// user never had. Such a text is read once more with the halves as other
// characters; it held one exactly when it then reads differently.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// A member of the hand-over as read with lone halves as characters of their
// own; null when the hand-over does not parse that way.
Json reread_member(std::string_view json, std::string_view key) {
  auto parsed = parse(json, LoneSurrogate::private_use);
  if (!parsed) return nullptr;
  return decode_member(*parsed, key, LoneSurrogate::private_use).value;
}

// Whether the settings' folder was cut inside a character; it then names a
// folder that the first download would create.
bool cut_inside_a_character(std::string_view json, const std::string& folder) {
  if (folder.find(kReplacementChar) == std::string::npos) return false;
  return folder_of(reread_member(json, kSettingsMember)) != folder;
}

// The history entries whose saved file's name was cut inside a character
// lose that name: it names a file the user never had. Gives their indexes.
std::set<std::size_t> leave_out_cut_paths(std::string_view json, Json& history) {
  constexpr const char* kPath = "outputPath";
  std::set<std::size_t> cut;
  if (!history.is_array()) return cut;
  std::optional<Json> again;  // read at the first name that needs it
  for (std::size_t i = 0; i < history.size(); ++i) {
    Json& entry = history[i];
    auto path = text_member(entry, kPath);
    if (path.find(kReplacementChar) == std::string::npos) continue;
    if (!again) again = reread_member(json, kHistoryMember);
    const bool same =
        again->is_array() && i < again->size() && text_member((*again)[i], kPath) == path;
    if (same) continue;
    entry.erase(kPath);
    cut.insert(i);
  }
  return cut;
}

// The hand-over as decoded, with what is left out of it.
struct HandOver {
  Decoded history;
  Decoded settings;
  // The whole hand-over is no JSON text.
  bool unreadable = false;
  bool folder_cut = false;
  std::set<std::size_t> cut_paths;
};

// The page hands the same data over at every start until it is told that
// all of it is in. Each member is imported once, the first time it can be
// read, and recorded in the import's own transaction: a row the user removes
// after it stays removed, and a member that cannot be read is kept for a
// later try without holding back the other. A record that cannot be read is
// written anew, naming every member, so that it is reported once.
sql::Result<void> import_new_members(sqlite3* db, const HandOver& hand_over, ImportReport& report) {
  auto members = imported_members(db);
  if (!members) return std::unexpected(members.error());
  auto& names = members->names;
  auto pending_unreadable = [&](std::string_view name, const Decoded& member) {
    return (hand_over.unreadable || member.unreadable) && !names.contains(std::string(name));
  };
  report.unreadable = pending_unreadable(kHistoryMember, hand_over.history) ||
                      pending_unreadable(kSettingsMember, hand_over.settings);
  report.members_record_damaged = members->damaged;
  bool recorded = members->damaged;
  auto take = [&](std::string_view name, const Decoded& member) {
    if (member.unreadable || member.value.is_null()) return false;
    if (!names.insert(std::string(name)).second) return false;
    recorded = true;
    return true;
  };
  if (take(kHistoryMember, hand_over.history)) {
    QMV_TRY(import_history(db, hand_over.history.value, hand_over.cut_paths, report));
  }
  if (take(kSettingsMember, hand_over.settings)) {
    auto rows = import_settings(db, hand_over.settings.value);
    if (!rows) return std::unexpected(rows.error());
    report.settings_imported = *rows;
    report.output_dir_left_out = hand_over.folder_cut;
  }
  if (!recorded) return {};
  return record_imported_members(db, names);
}

}  // namespace

Json Store::decode_legacy_value(Json& root, std::string_view key) {
  return decode_member(root, key).value;
}

std::expected<ImportReport, StoreError> Store::import_legacy(std::string_view json) {
  auto parsed = parse(json, LoneSurrogate::replacement);
  Json root = parsed ? std::move(*parsed) : nullptr;
  HandOver hand_over;
  hand_over.history = decode_member(root, kHistoryMember);
  hand_over.settings = decode_member(root, kSettingsMember);
  hand_over.unreadable = !parsed;

  ImportReport report;
  report.malformed =
      !(root.is_object() &&
        (hand_over.history.value.is_null() || hand_over.history.value.is_array()) &&
        (hand_over.settings.value.is_null() || hand_over.settings.value.is_object()));
  // Decided before the lock: it may read the whole hand-over once more.
  if (auto folder = folder_of(hand_over.settings.value)) {
    hand_over.folder_cut = cut_inside_a_character(json, *folder);
  }
  if (hand_over.folder_cut) hand_over.settings.value.erase(kDefaultOutputDirKey);
  hand_over.cut_paths = leave_out_cut_paths(json, hand_over.history.value);

  std::lock_guard lock(impl_->mutex);
  sqlite3* db = impl_->db.get();
  QMV_TRY(sql::exec(db, "BEGIN DEFERRED"));
  if (auto rows = import_new_members(db, hand_over, report); !rows) {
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
