#include "qmv/ytdlp/manifest.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>

#include "http_body.hpp"
#include "json_read.hpp"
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

// Standard base64, strict: canonical padding required, no other bytes, the
// unused bits of the last symbol zero.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::expected<std::string, std::string> decode_base64(std::string_view s) {
  const std::size_t pad_start = std::min(s.find('='), s.size());
  for (std::size_t i = 0; i < pad_start; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (base64_value(c) < 0) {
      return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " +
                             std::to_string(i) + ".");
    }
  }
  for (std::size_t i = pad_start; i < s.size(); ++i) {
    if (s[i] != '=') {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>('=')) +
                             ", offset " + std::to_string(pad_start) + ".");
    }
  }
  const std::size_t rem = pad_start % 4;
  if (rem == 1) return std::unexpected("Invalid input length: " + std::to_string(pad_start));
  const std::size_t pads = s.size() - pad_start;
  if (pads != (rem == 0 ? 0 : 4 - rem)) return std::unexpected(std::string("Invalid padding"));
  if (rem != 0) {
    auto last = static_cast<unsigned char>(s[pad_start - 1]);
    int unused_mask = rem == 2 ? 0x0f : 0x03;
    if (base64_value(last) & unused_mask) {
      return std::unexpected("Invalid last symbol " + std::to_string(last) + ", offset " +
                             std::to_string(pad_start - 1) + ".");
    }
  }
  std::string out;
  out.reserve(pad_start / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < pad_start; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(s[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The offset of the first byte that is not part of valid UTF-8, or nullopt.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return i;
    }
    i += len;
  }
  return std::nullopt;
}

// The lines of a minisign text, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kLegacy = "Unexpected signature algorithm";
constexpr std::string_view kVerifyFailed = "The signature verification failed";

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::expected<PublicKey, std::string_view> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected(kInvalidEncoding);
  auto bin = decode_base64(trim_ascii(lines[1]));
  if (!bin || bin->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) {
    return std::unexpected(kInvalidEncoding);
  }
  if (bin->substr(0, 2) != "Ed") return std::unexpected(kUnsupported);
  PublicKey pk;
  std::copy_n(bin->data() + 2, 8, pk.key_id.data());
  std::copy_n(bin->data() + 10, pk.key.size(), pk.key.data());
  return pk;
}

std::expected<Signature, std::string_view> parse_signature(std::string_view text) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(kInvalidEncoding);
  auto bin = decode_base64(trim_ascii(lines[1]));
  if (!bin || bin->size() != 2 + 8 + crypto_sign_BYTES) return std::unexpected(kInvalidEncoding);
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(kInvalidEncoding);
  auto global = decode_base64(trim_ascii(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected(kInvalidEncoding);
  Signature sig;
  auto alg = bin->substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg == "Ed") {
    sig.prehashed = false;
  } else {
    return std::unexpected(kUnsupported);
  }
  std::copy_n(bin->data() + 2, 8, sig.key_id.data());
  std::copy_n(bin->data() + 10, sig.signature.size(), sig.signature.data());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->data(), sig.global_signature.size(), sig.global_signature.data());
  return sig;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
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
  request.timeout = timeout;
  std::string body;
  bool too_large = false;
  auto head = detail::stream_body(
      client, request,
      [&](std::string_view chunk) {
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
  auto decoded = decode_base64(trim_ascii(input));
  if (!decoded) return std::unexpected(decoded.error());
  if (auto at = invalid_utf8_at(*decoded)) {
    return std::unexpected("invalid utf-8 sequence from index " + std::to_string(*at));
  }
  return decoded;
}

std::expected<void, YtdlpError> verify_manifest_signature(std::string_view manifest,
                                                          std::string_view signature,
                                                          std::string_view public_key) {
  auto fail = [](std::string_view why) {
    return std::unexpected(YtdlpError::signature(std::string(why)));
  };
  if (sodium_init() < 0) return fail("the signature library could not be initialised");
  auto key_text = decode_base64_text(public_key);
  if (!key_text) return fail(key_text.error());
  auto key = parse_public_key(*key_text);
  if (!key) return fail(key.error());
  auto sig_text = decode_base64_text(signature);
  if (!sig_text) return fail(sig_text.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return fail(sig.error());

  if (sig->key_id != key->key_id) return fail(kDifferentKey);
  if (!sig->prehashed) return fail(kLegacy);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes(manifest), manifest.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(),
                                  key->key.data()) != 0) {
    return fail(kVerifyFailed);
  }
  // The trusted comment is covered by the global signature, so a comment
  // moved from another signature is refused as well.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()),
                             sig->signature.size());
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), bytes(global_message),
                                  global_message.size(), key->key.data()) != 0) {
    return fail(kVerifyFailed);
  }
  return {};
}

bool is_https(const Url& url) {
  return url.scheme() == "https";
}

std::string official_release_prefix(std::string_view host) {
  return "https://" + std::string(host) + "/yt-dlp/yt-dlp/releases/download/";
}

bool is_official_release_url(const Url& url, std::string_view host) {
  return url.href().starts_with(official_release_prefix(host));
}

std::expected<void, std::string> ytdlp_redirect_policy(const http::RedirectAttempt& attempt) {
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
  return parsed ? *parsed : manifest_url;
}

}  // namespace qmv::ytdlp
