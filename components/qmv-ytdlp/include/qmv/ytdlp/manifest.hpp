#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "qmv/core/cancel.hpp"
#include "qmv/core/http.hpp"
#include "qmv/core/url.hpp"
#include "qmv/ytdlp/error.hpp"

// The signed manifest that names the yt-dlp build to install: its format,
// its fetch, its minisign signature and the address rules of the installer.
namespace qmv::ytdlp {

enum class AssetKind {
  file,  // the asset is the executable itself
  zip,   // a ZIP archive holding it
};

struct Asset {
  std::string url;
  std::string sha256;
  AssetKind kind = AssetKind::file;
};

struct Manifest {
  std::string version;
  std::map<std::string, Asset> assets;
};

// The largest manifest or signature file accepted.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
// The limit on one manifest or signature request, body included.
inline constexpr std::chrono::milliseconds kManifestRequestTimeout{15'000};
// The host of the official yt-dlp release downloads.
inline constexpr std::string_view kDefaultReleaseHost = "github.com";

// Reads the manifest body: exactly one JSON object, only JSON white space
// after it. The error text is the JSON reader's.
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

// One GET within `timeout`; a status of 400 to 599 fails with Http. More
// than kMaxManifestBytes fails with "manifest too large".
std::expected<std::string, YtdlpError> fetch_manifest(
    const http::Client& client, const std::string& url, const CancelToken& cancel = {},
    std::chrono::milliseconds timeout = kManifestRequestTimeout);

// Checks the detached minisign signature (base64 of the signature file's
// text) of the manifest against the public key (base64 of the public-key
// file's text). Only prehashed signatures are accepted.
std::expected<void, YtdlpError> verify_manifest_signature(std::string_view manifest,
                                                          std::string_view signature,
                                                          std::string_view public_key);

// Trims ASCII white space, decodes strict standard base64 and checks UTF-8.
std::expected<std::string, std::string> decode_base64_text(std::string_view bytes);

bool is_https(const Url& url);
// "https://" + host + "/yt-dlp/yt-dlp/releases/download/"
std::string official_release_prefix(std::string_view host = kDefaultReleaseHost);
bool is_official_release_url(const Url& url, std::string_view host = kDefaultReleaseHost);

// The installer's redirect rule: at most five hops, https targets only.
std::expected<void, std::string> ytdlp_redirect_policy(const http::RedirectAttempt& attempt);

// The signature's address: the manifest's with ".sig" after its path.
Url signature_url(const Url& manifest_url);

}  // namespace qmv::ytdlp
