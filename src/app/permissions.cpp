#include "app/permissions.hpp"

#include <algorithm>
#include <array>

#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"

namespace qmv::app {
namespace {

constexpr std::array<std::string_view, 13> kGranted = {
    "plugin:clipboard|read_text", "plugin:dialog|message",   "plugin:event|emit",
    "plugin:event|emit_to",       "plugin:event|listen",     "plugin:event|unlisten",
    "plugin:opener|open_url",     "plugin:process|restart",  "plugin:resources|close",
    "plugin:updater|check",       "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
};

// Every grant entry names exactly this window pattern and a local context.
constexpr std::string_view kWindowPattern = "main";

constexpr std::array<std::string_view, 4> kOpenerAllow = {
    "mailto:*",
    "tel:*",
    "http://*",
    "https://*",
};

}  // namespace

std::span<const std::string_view> granted_commands() {
  return kGranted;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_command(std::string_view name, const CallOrigin& origin) {
  if (!name.starts_with("plugin:")) return {};
  bool granted = std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
  if (granted && origin.local && glob_match(kWindowPattern, origin.window)) return {};
  return std::unexpected("Command " + std::string(name) + " not allowed by ACL");
}

bool opener_url_allowed(std::string_view url) {
  return std::any_of(kOpenerAllow.begin(), kOpenerAllow.end(),
                     [&](std::string_view p) { return glob_match(p, url); });
}

std::optional<std::string> opener_address(std::string_view url) {
  if (!opener_url_allowed(url)) return std::nullopt;
  // The handler gets the address as one argument, whatever its scheme: a
  // line break, blank or other control character inside it must not pass
  // for part of the address (a mail header of its own after a mailto's line
  // break, a text that the parser would read as another address).
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t c = next_code_point(url, pos);
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c)) return std::nullopt;
  }
  if (!url.starts_with("http")) return std::string(url);
  auto parsed = qmv::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  // The parser lets through hosts no name service knows ("*", "a!b"): only
  // names of letters, digits, "-", "_" and ".", IPv4 and [IPv6] remain.
  auto host = parsed->host();
  if (!host || host->empty()) return std::nullopt;
  bool name = std::all_of(host->begin(), host->end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!name && !host->starts_with('[')) return std::nullopt;
  return parsed->href();
}

}  // namespace qmv::app
