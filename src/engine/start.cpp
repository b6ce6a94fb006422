// The items the page asks for: a new one from a start request, a retried
// one from the store, and the lookup of one stored item.

#include "engine/engine.hpp"

#include <fmt/format.h>

#include "engine/link_check.hpp"
#include "qmv/model/quality.hpp"

namespace qmv::engine {

namespace {

// The quality a retried item runs with: a known name stays, a video
// quality such as "720p" loses its trailing p's, anything else becomes the
// kind's default ("max", "mp3").
std::string normalize_quality(Kind kind, const std::string& quality) {
  switch (kind) {
    case Kind::audio:
      return parse_audio_format(quality) ? quality : std::string("mp3");
    case Kind::video: {
      if (parse_quality(quality)) return quality;
      std::string_view shortened = quality;
      while (!shortened.empty() && shortened.back() == 'p') shortened.remove_suffix(1);
      if (parse_quality(shortened)) return std::string(shortened);
      return "max";
    }
    case Kind::live:
      return quality;
  }
  return quality;
}

}  // namespace

std::expected<Item, std::string> Engine::start(NewItem request) {
  auto link = check_link(request.url);
  if (!link) return std::unexpected(link.error());
  bool known = true;
  if (request.kind == Kind::video) known = parse_quality(request.quality).has_value();
  if (request.kind == Kind::audio) known = parse_audio_format(request.quality).has_value();
  if (!known) return std::unexpected(fmt::format("Unknown quality or format: {}", request.quality));

  Item item;
  item.id = next_id();
  item.source_url = std::move(*link);
  item.title = request.title.value_or("");
  item.author = request.author.value_or("");
  item.thumbnail = request.thumbnail.value_or("");
  item.platform = request.platform.value_or("");
  item.kind = request.kind;
  item.quality = std::move(request.quality);
  item.status = ItemStatus::queued;
  item.created_at = now_ms();
  item.updated_at = 0;
  return enqueue(std::move(item));
}

std::expected<Item, std::string> Engine::retry(const std::string& id) {
  Admission admission(*this);
  auto found = item(id);
  if (!found) return std::unexpected(found.error());
  Item retried = std::move(*found);
  if (retried.status == ItemStatus::done || retried.file_path) {
    retried.id = next_id();
    retried.created_at = now_ms();
  }
  retried.quality = normalize_quality(retried.kind, retried.quality);
  retried.status = ItemStatus::queued;
  retried.file_path.reset();
  retried.size_bytes.reset();
  retried.error.reset();
  return enqueue(std::move(retried), id);
}

std::expected<Item, std::string> Engine::item(const std::string& id) {
  auto items = config_.store.list_items(kAllRows, 0, std::nullopt);
  if (!items) return std::unexpected(items.error().message());
  for (auto& stored : *items) {
    if (stored.id == id) return std::move(stored);
  }
  return std::unexpected(std::string(kNoItemText));
}

}  // namespace qmv::engine
