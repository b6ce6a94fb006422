/*
 * Reads a NewItem from a JSON object or from an array in field order. members collects a pointer
 * for each field from either form. The fields are then read in kFields order and the first failure
 * is returned. Optional fields that are absent keep their empty default.
 */
#include "qmv/model/start_request.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace qmv {

namespace {

// This order is the array order. The first kRequiredFields entries (url, kind, quality) are the
// required ones, and the rest line up with the optionals table below. Reordering either one alone
// would read values into the wrong fields.
constexpr std::array<std::string_view, 7> kFields{
    "url", "kind", "quality", "title", "author", "thumbnail", "platform",
};
constexpr std::size_t kRequiredFields = 3;

}  // namespace

// Only a string that names a known kind passes. Case matters, so "LIVE" fails with the listing
// from unknown_kind_text.
ReadResult<Kind> deserialize_kind(const AnswerJson& value) {
  if (!value.is_string()) return json_read::invalid_type(value, "a kind name");
  const auto& text = value.get_ref<const std::string&>();
  if (auto kind = kind_from_text(text)) return *kind;
  return json_read::fail(unknown_kind_text(text));
}

ReadResult<NewItem> NewItem::deserialize(const AnswerJson& value) {
  // The member for each field, or null when it is absent.
  std::array<const AnswerJson*, kFields.size()> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (auto it = value.find(kFields[i]); it != value.end()) members[i] = &*it;
    }
    for (std::size_t i = 0; i < kRequiredFields; ++i) {
      if (members[i] == nullptr) return json_read::missing_field(kFields[i]);
    }
  } else if (value.is_array()) {
    if (value.size() > kFields.size()) {
      return json_read::fail(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    // Arrays of 3 to 7 elements are accepted. The message for a shorter array names the full count
    // of 7.
    if (value.size() < kRequiredFields) {
      return json_read::fail(
          fmt::format("invalid length {}, expected struct NewItem with {} elements", value.size(),
                      kFields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else {
    return json_read::invalid_type(value, "struct NewItem");
  }

  NewItem item;
  auto url = json_read::text(*members[0]);
  if (!url) return std::unexpected(url.error());
  item.url = std::move(*url);
  auto kind = deserialize_kind(*members[1]);
  if (!kind) return std::unexpected(kind.error());
  item.kind = *kind;
  // quality is kept as free text, so any string, such as "mp3" or "live", passes here.
  auto quality = json_read::text(*members[2]);
  if (!quality) return std::unexpected(quality.error());
  item.quality = std::move(*quality);
  // Entry i - kRequiredFields pairs with kFields[i]: "title" at index 3 fills title, and so on up
  // to "platform" at index 6. An absent member is skipped, while an explicit null sets an empty
  // optional through optional_text.
  std::optional<std::string>* optionals[] = {&item.title, &item.author, &item.thumbnail,
                                             &item.platform};
  for (std::size_t i = kRequiredFields; i < kFields.size(); ++i) {
    if (members[i] == nullptr) continue;
    auto text = json_read::optional_text(*members[i]);
    if (!text) return std::unexpected(text.error());
    *optionals[i - kRequiredFields] = std::move(*text);
  }
  return item;
}

}  // namespace qmv
