#include "app/app_config.hpp"

#include <charconv>

#ifndef QMV_UPDATER_ENDPOINT
#define QMV_UPDATER_ENDPOINT "https://updates.harbinfold.app/desktop/latest.json"
#endif
#ifndef QMV_UPDATER_PUBKEY
// The maker's minisign public key (a public value; the secret key never
// leaves the release machine).
#define QMV_UPDATER_PUBKEY                                                                         \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTk4RjVCMUNBMEQ2RERGQgpSV1Q3M2RhZ0hGdVBxWG" \
  "RCV21OamdZdGtzNzFyQW5abGk4QVpFZy9qazhUR3BVSlM0dERZeldWNQo="
#endif

namespace qmv::app {

std::optional<nlohmann::ordered_json> AppConfig::plugin_section(std::string_view name) const {
  if (!plugins.is_object()) return std::nullopt;
  auto it = plugins.find(std::string(name));
  if (it == plugins.end()) return std::nullopt;
  return *it;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  unsigned parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto piece = text.substr(0, dot);
    if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return SemVer{parts[0], parts[1], parts[2]};
}

std::string content_security_policy() {
  // The page reaches native code through a script message handler, which is
  // no connection at all: the page connects nowhere. (An "ipc.localhost"
  // origin would name this machine's own port 80 here.)
  return "default-src 'self'; "
         "img-src 'self' https: data:; "
         "style-src 'self' 'unsafe-inline'; "
         "connect-src 'none'; "
         "object-src 'none'; "
         "base-uri 'none'; "
         "frame-src 'none'; "
         "form-action 'none'";
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  // The version is fixed data; a value that does not parse is a build mistake.
  c.package_version = parse_semver(kVersion).value_or(SemVer{});
  c.identifier = kIdentifier;
  c.description = kDescription;
  c.package_name = kPackageName;
  c.authors = "Harbinfold";
  c.csp = content_security_policy();
  c.csp_no_extend = {"style-src"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({QMV_UPDATER_ENDPOINT});
  updater["pubkey"] = QMV_UPDATER_PUBKEY;
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["updater"] = std::move(updater);
  return c;
}

}  // namespace qmv::app
