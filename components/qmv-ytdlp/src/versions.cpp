#include "qmv/ytdlp/versions.hpp"

#include <stdio.h>

#include <algorithm>
#include <system_error>

#include "json_read.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/text.hpp"

namespace qmv::ytdlp {

namespace fs = std::filesystem;

std::optional<VersionNumbers> parse_version(std::string_view text) {
  VersionNumbers numbers;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    auto value = parse_decimal_u64(piece);
    if (!value) return std::nullopt;
    numbers.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

std::expected<VersionNumbers, YtdlpError> check_version(std::string_view text) {
  auto numbers = parse_version(text);
  if (!numbers)
    return std::unexpected(YtdlpError::invalid_manifest("bad version " + std::string(text)));
  return *numbers;
}

bool compare_version_parts(const std::optional<VersionNumbers>& guard,
                           const VersionNumbers& manifest) {
  // Lexicographic order is the version order: a proper prefix is lower.
  return guard && manifest < *guard;
}

std::string marker_json(const Marker& marker) {
  nlohmann::ordered_json j;
  j["exe"] = marker.exe;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The executable lies in its version folder: a name that is absolute, climbs
// out or reaches into a subfolder would make the listing run whatever file
// it names.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::expected<Marker, std::string> checked(std::string exe) {
  if (!is_plain_file_name(exe)) {
    return std::unexpected(std::string("invalid value: expected a file name"));
  }
  return Marker{std::move(exe)};
}

}  // namespace

std::expected<Marker, std::string> parse_marker(std::string_view bytes) {
  auto records = [](const std::vector<std::string>& path) -> std::set<std::string> {
    if (path.empty()) return {"exe"};
    return {};
  };
  auto json = detail::parse_json(bytes, records);
  if (!json) return std::unexpected(json.error());
  if (json->is_array()) {
    if (json->size() != 1 || !(*json)[0].is_string()) {
      return std::unexpected(std::string("invalid length or type: expected a marker"));
    }
    return checked((*json)[0].get<std::string>());
  }
  if (!json->is_object()) return std::unexpected(std::string("invalid type: expected a marker"));
  auto it = json->find("exe");
  if (it == json->end()) return std::unexpected(detail::missing_field("exe"));
  if (!it->is_string()) return std::unexpected(detail::invalid_type("exe", "a string"));
  return checked(it->get<std::string>());
}

std::expected<std::vector<InstalledVersion>, YtdlpError> list_installed(
    const fs::path& tools_root) {
  std::vector<InstalledVersion> listing;
  std::error_code ec;
  fs::directory_iterator it(tools_root, ec);
  if (ec) return std::unexpected(io_from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto numbers = parse_version(path_to_text(entry.path().filename()));
    if (!numbers) continue;
    auto marker_bytes = read_file(entry.path() / "installed.json", 64 * 1024);
    if (!marker_bytes) continue;
    InstalledVersion version{std::move(*numbers), std::nullopt};
    if (auto marker = parse_marker(*marker_bytes)) {
      auto candidate = entry.path() / marker->exe;
      std::error_code sec;
      if (fs::is_regular_file(candidate, sec)) version.executable = candidate;
    }
    listing.push_back(std::move(version));
  }
  if (ec) return std::unexpected(io_from(ec));
  std::stable_sort(listing.begin(), listing.end(),
                   [](const auto& a, const auto& b) { return a.numbers > b.numbers; });
  return listing;
}

namespace {
// Version folders on their way out are renamed to this prefix first: the
// listing takes only names that are version numbers, so a folder that a kill
// left half-removed can never be listed, let alone run.
constexpr std::string_view kDiscardPrefix = ".discard-";
}  // namespace

std::expected<void, IoError> discard_folder(const fs::path& folder) {
  const fs::path aside =
      folder.parent_path() / (std::string(kDiscardPrefix) + folder.filename().native());
  std::error_code ec;
  // A leftover of an earlier discard under the same name is removed first:
  // a rename cannot replace a folder that is not empty.
  fs::remove_all(aside, ec);
  if (::rename(folder.c_str(), aside.c_str()) != 0) return std::unexpected(IoError::last());
  fs::remove_all(aside, ec);
  return {};
}

void remove_discarded(const fs::path& tools_root) {
  std::error_code ec;
  fs::directory_iterator it(tools_root, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Only what discard_folder renamed: a version folder's name after the
    // prefix. Anything else that merely looks like it is not ours.
    const std::string name = path_to_text(it->path().filename());
    if (name.starts_with(kDiscardPrefix) && parse_version(name.substr(kDiscardPrefix.size())))
      leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code rec;
    fs::remove_all(path, rec);
  }
}

void prune_versions(const fs::path& tools_root, const VersionNumbers& new_version,
                    const std::vector<InstalledVersion>& listing) {
  remove_discarded(tools_root);
  std::optional<VersionNumbers> kept_other;
  for (const auto& v : listing) {
    if (v.numbers != new_version) {
      kept_other = v.numbers;
      break;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(tools_root, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto numbers = parse_version(path_to_text(it->path().filename()));
    if (!numbers || *numbers == new_version || (kept_other && *numbers == *kept_other)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& path : doomed) (void)discard_folder(path);
}

}  // namespace qmv::ytdlp
