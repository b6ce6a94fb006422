#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmv::app {

// One embedded file: its key ("/index.html") and one complete brotli stream.
struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// The read-only table the build generates from the built page.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-…'" of every script file; they apply to every HTML page.
  std::span<const std::string_view> script_hashes;

  // The decompressed bytes, or nullopt when the key is absent or its stream
  // does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  // Hashes for an HTML page: those for every page (the page document has no
  // inline script of its own).
  std::vector<std::string> hashes_for(std::string_view page_key) const;
};

// The whole of one brotli stream, or nullopt when it is not one.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

// "text/html", "text/javascript", … by the key's extension.
std::string mime_type_for(std::string_view key);

// The configured policy with "script-src" given "'self'" and the hashes,
// unless "script-src" is one of the directives not to extend.
std::string extend_csp(std::string_view csp, const std::vector<std::string>& hashes,
                       std::span<const std::string> no_extend);

struct AssetResponse {
  int status = 200;
  std::string key;  // the asset that answered
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request of the web view. `uri` is the whole requested address,
// `origin` the page's origin ("qmv://localhost").
AssetResponse serve_asset(const AssetTable& table, std::string_view uri, std::string_view origin,
                          std::string_view csp, std::span<const std::string> no_extend);

}  // namespace qmv::app
