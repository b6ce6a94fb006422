/*
 * Serves the page's embedded files to the web view. serve_asset reduces a requested address to a
 * path, tries up to four table keys in turn, and answers the first that decompresses, with a MIME
 * type taken from the key's extension. AssetTable::get looks keys up by a linear scan and
 * decompresses the stored brotli stream on every call, with nothing cached. HTML answers also
 * carry the configured content-security policy, with the table's script hashes added to its
 * script-src directive.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"

namespace qmv::app {
namespace {

// A decoded asset is never larger than this; a bigger stream is refused.
constexpr std::size_t kMaxAssetBytes = 64u << 20;

// Lets the unique_ptr free the decoder on every return path of brotli_decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  uint8_t buffer[16384];
  // Each round decodes into the 16 KiB buffer and appends what it produced. The size check after
  // the append stops a stream that expands past 64 MiB at most one buffer beyond the limit.
  for (;;) {
    uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (out.size() > kMaxAssetBytes) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean it is not one whole stream.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    // The buffer filled up, so the loop goes round again.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input is handed over at once, so a decoder that still needs more input means the stream
    // ended early.
    return std::nullopt;  // error, or the input ended early
  }
}

// When a key appears twice, the first entry answers.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return brotli_decompress({e.data, e.size});
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

// The page key is ignored: every HTML page gets the same hashes.
std::vector<std::string> AssetTable::hashes_for(std::string_view) const {
  return {script_hashes.begin(), script_hashes.end()};
}

std::string mime_type_for(std::string_view key) {
  // Takes the text after the key's last dot, lowercased, so "/a.PNG" gives image/png. A key with
  // no dot gives application/octet-stream.
  auto dot = key.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : to_lower_ascii(key.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string extend_csp(std::string_view csp, const std::vector<std::string>& hashes,
                       std::span<const std::string> no_extend) {
  const bool frozen =
      std::find(no_extend.begin(), no_extend.end(), "script-src") != no_extend.end();
  if (hashes.empty() || frozen) return std::string(csp);
  std::vector<std::string> directives;
  bool found = false;
  std::size_t start = 0;
  // Using <= lets the piece after the last ';' be read. Empty pieces from ";;" or a trailing ';'
  // are dropped. With hashes {'sha256-x'}, the policy "default-src 'self'; script-src https:"
  // becomes "default-src 'self'; script-src https: 'self' 'sha256-x'".
  while (start <= csp.size()) {
    auto end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    auto d = trim_ascii(csp.substr(start, end - start));
    if (!d.empty()) {
      std::string directive(d);
      if (d == "script-src" || d.starts_with("script-src ")) {
        found = true;
        if (directive.find(" 'self'") == std::string::npos) directive += " 'self'";
        for (const auto& h : hashes) directive += " " + h;
      }
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  // With no script-src in the policy, a new one is appended as its last directive.
  if (!found) {
    std::string directive = "script-src 'self'";
    for (const auto& h : hashes) directive += " " + h;
    directives.push_back(std::move(directive));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view uri, std::string_view origin,
                          std::string_view csp, std::span<const std::string> no_extend) {
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  if (uri.starts_with(origin)) uri.remove_prefix(origin.size());
  if (uri.ends_with('/')) uri.remove_suffix(1);
  // Percent-decoding runs only after the origin is removed. Then only one leading slash is
  // dropped.
  std::string path = lossy_utf8(percent_decode(uri));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  AssetResponse r;
  // For "about" the tries are "/about", "/about.html", "/about/index.html" and then "/index.html".
  // Any path without an asset of its own therefore gets "/index.html". A 404 comes only when that
  // asset is missing as well, or fails to decompress.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  std::optional<std::string> body;
  for (const auto& key : candidates) {
    body = table.get(key);
    if (body) {
      r.key = key;
      break;
    }
  }
  if (!body) {
    r.status = 404;
    r.mime = "text/plain";
    r.body = "not found";
    return r;
  }
  r.body = std::move(*body);
  r.mime = mime_type_for(r.key);
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The policy header goes only on HTML answers, and only when a policy is configured.
  if (r.key.ends_with(".html") && !csp.empty()) {
    r.headers.emplace_back("Content-Security-Policy",
                           extend_csp(csp, table.hashes_for(r.key), no_extend));
  }
  return r;
}

}  // namespace qmv::app
