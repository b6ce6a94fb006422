/*
 * Maps the item kind and status enums to and from their lowercase names through shared name
 * tables, and writes an Item as an ordered JSON object. The to_json overloads let nlohmann place a
 * Kind, ItemStatus or Item into either JSON flavour as its name rather than its number. unix_ms
 * and now_ms give milliseconds since the epoch, with times before it clamped to 0.
 */
#include "qmv/model/item.hpp"

#include "names.hpp"
#include "qmv/model/json_read.hpp"

namespace qmv {

namespace {

constexpr NameTable<Kind, 3> kKindNames{{
    {Kind::video, "video"},
    {Kind::audio, "audio"},
    {Kind::live, "live"},
}};

constexpr NameTable<ItemStatus, 5> kStatusNames{{
    {ItemStatus::queued, "queued"},
    {ItemStatus::running, "running"},
    {ItemStatus::done, "done"},
    {ItemStatus::failed, "failed"},
    {ItemStatus::canceled, "canceled"},
}};

// Works for any value that tests as a bool and can be dereferenced, such as the optional path and
// size. An empty one becomes JSON null rather than a missing key, so serialize always writes the
// same keys.
nlohmann::ordered_json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string_view to_text(Kind kind) {
  return name_of(kKindNames, kind);
}
std::string_view to_text(ItemStatus status) {
  return name_of(kStatusNames, status);
}

std::optional<Kind> kind_from_text(std::string_view text) {
  return value_of(kKindNames, text);
}

std::optional<ItemStatus> status_from_text(std::string_view text) {
  return value_of(kStatusNames, text);
}

// The accepted names are spelled out here rather than read from kKindNames, so a new kind needs
// adding in both places. The offending text is put in backticks and cut to kMaxQuoted bytes by
// json_read::quoted.
std::string unknown_kind_text(std::string_view text) {
  return "unknown variant `" + json_read::quoted(text, '`') +
         "`, expected one of `video`, `audio`, `live`";
}

// ordered_json keeps insertion order, so the output's key order is exactly the order of these
// assignments. Reordering them changes the written text, which the tests compare byte for byte.
nlohmann::ordered_json Item::serialize() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id;
  json["source_url"] = source_url;
  json["title"] = title;
  json["author"] = author;
  json["thumbnail"] = thumbnail;
  json["platform"] = platform;
  json["kind"] = to_text(kind);
  json["quality"] = quality;
  json["status"] = to_text(status);
  json["file_path"] = optional_json(file_path);
  json["size_bytes"] = optional_json(size_bytes);
  // error is written through its str() form; an empty error becomes null, like the other
  // optionals.
  json["error"] = error ? nlohmann::ordered_json(error->str()) : nullptr;
  json["created_at"] = created_at;
  json["updated_at"] = updated_at;
  return json;
}

void to_json(nlohmann::ordered_json& json, const Item& item) {
  json = item.serialize();
}
void to_json(nlohmann::ordered_json& json, Kind kind) {
  json = to_text(kind);
}
void to_json(nlohmann::ordered_json& json, ItemStatus status) {
  json = to_text(status);
}
void to_json(nlohmann::json& json, Kind kind) {
  json = to_text(kind);
}
void to_json(nlohmann::json& json, ItemStatus status) {
  json = to_text(status);
}

std::int64_t unix_ms(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  // Any time before the epoch, even one nanosecond before, gives 0 rather than a negative count.
  if (since < decltype(since)::zero()) return 0;
  // duration_cast truncates, which for a positive span is the cut-off the
  // stored times use.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() {
  return unix_ms(std::chrono::system_clock::now());
}

}  // namespace qmv
