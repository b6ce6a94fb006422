/*
 * Fetches, authenticates and reads the yt-dlp release manifest. fetch_manifest streams a body
 * under a size cap. verify_manifest_signature checks it against a minisign public key, where the
 * key and the signature both arrive base64-wrapped. parse_manifest then turns the verified bytes
 * into a version and a per-platform map of assets, refusing repeated record keys. The URL helpers
 * keep every fetch on https: the signature sits beside the manifest with .sig added to its path,
 * redirects must stay https, and asset URLs must begin with the release download path on a given
 * host.
 */
#include "qmv/ytdlp/manifest.hpp"

#include "http_body.hpp"
#include "json_read.hpp"
#include "minisign.hpp"
#include "qmv/core/text.hpp"

namespace qmv::ytdlp {

namespace {

using detail::invalid_type;
using detail::missing_field;

std::expected<std::string, std::string> read_string(const nlohmann::json& object,
                                                    std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(missing_field(key));
  if (!it->is_string()) return std::unexpected(invalid_type(key, "a string"));
  return it->get<std::string>();
}

// Fields are read in the order url, sha256, kind, so the first missing or mistyped one is
// reported. kind must be exactly "file" or "zip".
std::expected<Asset, std::string> read_asset(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: expected an asset object"));
  Asset asset;
  auto url = read_string(value, "url");
  if (!url) return std::unexpected(url.error());
  auto sha = read_string(value, "sha256");
  if (!sha) return std::unexpected(sha.error());
  auto kind = read_string(value, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "file") {
    asset.kind = AssetKind::file;
  } else if (*kind == "zip") {
    asset.kind = AssetKind::zip;
  } else {
    return std::unexpected("unknown variant `" + *kind + "`, expected `file` or `zip`");
  }
  asset.url = std::move(*url);
  asset.sha256 = std::move(*sha);
  return asset;
}

// Where the first sequence that is not UTF-8 starts, in a text known to
// hold one. The decoder gives U+FFFD for such a sequence, and for an encoded
// U+FFFD as well, which is three bytes that are themselves well formed.
std::size_t first_invalid_utf8(std::string_view text) {
  // Returns text.size() when no bad sequence is found.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // A lone 0xFF byte decodes to U+FFFD but is not the bytes EF BF BD, so its start is returned.
    // A genuine encoded U+FFFD is skipped.
    if (next_code_point(text, pos) == U'\uFFFD' &&
        text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return start;
    }
  }
  return pos;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  // Only the top object and each asset object (path "assets", then a platform key) are records.
  // Other objects, including the assets map itself, are not checked for repeats here.
  auto records = [](const std::vector<std::string>& path) -> std::set<std::string> {
    if (path.empty()) return {"version", "assets"};
    if (path.size() == 2 && path[0] == "assets") return {"url", "sha256", "kind"};
    return {};
  };
  auto json = detail::parse_json(body, records);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object())
    return std::unexpected(std::string("invalid type: expected a manifest object"));
  Manifest manifest;
  auto version = read_string(*json, "version");
  if (!version) return std::unexpected(version.error());
  manifest.version = std::move(*version);
  auto assets = json->find("assets");
  if (assets == json->end()) return std::unexpected(missing_field("assets"));
  if (!assets->is_object()) return std::unexpected(invalid_type("assets", "a map"));
  // A single bad asset fails the whole manifest, not just that platform.
  for (const auto& [key, value] : assets->items()) {
    auto asset = read_asset(value);
    if (!asset) return std::unexpected(asset.error());
    manifest.assets[key] = std::move(*asset);
  }
  return manifest;
}

std::expected<std::string, YtdlpError> fetch_manifest(const http::Client& client,
                                                      const std::string& url,
                                                      const CancelToken& cancel,
                                                      std::chrono::milliseconds timeout) {
  auto request = http::Request::get(url);
  // The timeout applies to this request only. The same value is passed for both the manifest and
  // its signature.
  request.timeout = timeout;
  std::string body;
  bool too_large = false;
  auto head = detail::stream_body(
      client, request,
      [&](std::string_view chunk) {
        // The chunk is appended before the check, so a body of exactly kMaxManifestBytes is
        // accepted, while one byte more is refused.
        body.append(chunk);
        if (body.size() > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        return true;
      },
      cancel);
  if (!head) return std::unexpected(head.error());
  if (too_large) return std::unexpected(YtdlpError::invalid_manifest("manifest too large"));
  return body;
}

std::expected<std::string, std::string> decode_base64_text(std::string_view input) {
  // Surrounding ASCII white space, such as a trailing newline in a stored key, is trimmed before
  // strict decoding.
  auto decoded = minisign::decode_base64(trim_ascii(input));
  if (!decoded) return std::unexpected(decoded.error());
  if (!is_utf8(*decoded)) {
    return std::unexpected("invalid utf-8 sequence from index " +
                           std::to_string(first_invalid_utf8(*decoded)));
  }
  return decoded;
}

std::expected<void, YtdlpError> verify_manifest_signature(std::string_view manifest,
                                                          std::string_view signature,
                                                          std::string_view public_key) {
  auto fail = [](std::string_view why) {
    return std::unexpected(YtdlpError::signature(std::string(why)));
  };
  // The key is parsed before the signature, so a bad key is reported first.
  auto key_text = decode_base64_text(public_key);
  if (!key_text) return fail(key_text.error());
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return fail(key.error());
  auto sig_text = decode_base64_text(signature);
  if (!sig_text) return fail(sig_text.error());
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return fail(sig.error());
  if (auto v = minisign::verify(manifest, *sig, *key); !v) return fail(v.error());
  return {};
}

bool is_https(const Url& url) {
  return url.scheme() == "https";
}

std::string official_release_prefix(std::string_view host) {
  return "https://" + std::string(host) + "/yt-dlp/yt-dlp/releases/download/";
}

// A plain prefix test on the serialised URL, so the scheme, the exact host, any port and the
// leading path must all match.
bool is_official_release_url(const Url& url, std::string_view host) {
  return url.href().starts_with(official_release_prefix(host));
}

std::expected<void, std::string> ytdlp_redirect_policy(const http::RedirectAttempt& attempt) {
  // Refuses the next hop once six URLs have been visited, and refuses any target that does not
  // parse or is not https.
  if (attempt.visited.size() >= 6) return std::unexpected(std::string("too many redirects"));
  auto target = Url::parse(attempt.target);
  if (!target || !is_https(*target)) {
    return std::unexpected(std::string("redirect to a non-https URL"));
  }
  return {};
}

Url signature_url(const Url& manifest_url) {
  std::string text(manifest_url.scheme());
  text += "://";
  if (!manifest_url.username().empty() || !manifest_url.password().empty()) {
    text += manifest_url.username();
    if (!manifest_url.password().empty()) {
      text += ':';
      text += manifest_url.password();
    }
    text += '@';
  }
  text += manifest_url.host().value_or("");
  if (auto port = manifest_url.port()) text += ":" + std::to_string(*port);
  text += manifest_url.path();
  text += ".sig";
  if (auto q = manifest_url.query()) {
    text += '?';
    text += *q;
  }
  if (auto f = manifest_url.fragment()) {
    text += '#';
    text += *f;
  }
  auto parsed = Url::parse(text);
  // If the rebuilt text does not parse, the manifest URL itself is returned.
  return parsed ? *parsed : manifest_url;
}

}  // namespace qmv::ytdlp
