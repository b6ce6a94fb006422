#include "engine/job_texts.hpp"

#include <algorithm>

#include "api/product.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/paths.hpp"

namespace qmv::engine {

std::vector<std::string> direct_links(const Resolved& resolved) {
  std::vector<std::string> links{resolved.url};
  if (resolved.backupUrls) {
    links.insert(links.end(), resolved.backupUrls->begin(), resolved.backupUrls->end());
  }
  return links;
}

std::string output_file_name(const Item& item, const Resolved& resolved) {
  std::string ext;
  if (item.kind == Kind::audio) {
    ext = item.quality;
  } else {
    ext = resolved.ext ? *resolved.ext : std::string("mp4");
  }
  std::string base(trim(item.title));
  if (base.empty()) base = "download";
  return fetch::sanitize_file_name(base + "." + ext);
}

fetch::TextMap request_headers(const Resolved& resolved) {
  fetch::TextMap headers = resolved.headers ? *resolved.headers : fetch::TextMap{};
  bool has_agent = std::any_of(headers.begin(), headers.end(), [](const auto& entry) {
    return equals_ignoring_ascii_case(entry.first, "user-agent");
  });
  if (!has_agent) headers.emplace("User-Agent", user_agent());
  return headers;
}

ShownText ytdlp_error_text(std::string_view tail, std::string_view status) {
  constexpr std::string_view kMarker = "ERROR: ";
  std::optional<std::string_view> chosen;
  std::size_t end = tail.size();
  // Walk the lines from the last; text after the last line feed is a line
  // only when it is not empty.
  while (!chosen) {
    std::size_t start = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    std::size_t line_start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = tail.substr(line_start, end - line_start);
    bool is_last_piece = end == tail.size();
    if (!is_last_piece && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!(is_last_piece && line.empty()) && line.starts_with(kMarker)) {
      chosen = line.substr(kMarker.size());
      break;
    }
    if (start == std::string_view::npos) break;
    end = start;
  }
  // Words holding "://" are dropped; a link's password may also stand in a
  // form without "://", or be cut into words by a blank inside it.
  return shown_text(chosen ? *chosen : status, {.addresses = AddressWords::dropped});
}

std::vector<std::string> other_file_names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) {
    auto name = path.filename();
    if (name.empty()) continue;
    names.push_back(path_to_text(name));
  }
  return names;
}

}  // namespace qmv::engine
