#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmv {

enum class UrlError {
  EmptyHost,               // "empty host"
  IdnaError,               // "invalid international domain name"
  InvalidPort,             // "invalid port number"
  InvalidIpv4Address,      // "invalid IPv4 address"
  InvalidIpv6Address,      // "invalid IPv6 address"
  InvalidDomainCharacter,  // "invalid domain character"
  RelativeUrlWithoutBase,  // "relative URL without a base"
  Overflow,                // "URLs more than 4 GB are not supported"
};

struct UrlParseError {
  UrlError kind = UrlError::RelativeUrlWithoutBase;

  std::string message() const;
  friend bool operator==(const UrlParseError&, const UrlParseError&) = default;
};

// A URL parsed and normalised after the WHATWG URL Standard, kept as its
// components plus the serialised form (href).
class Url {
 public:
  static std::expected<Url, UrlParseError> parse(std::string_view input, const Url* base = nullptr);
  // Resolves a (possibly relative) reference against this URL.
  std::expected<Url, UrlParseError> join(std::string_view relative) const;

  const std::string& href() const { return href_; }
  // Lower-case, without the ':'.
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // Serialised host: a domain, dotted IPv4, "[v6]" or an opaque host.
  // nullopt when the URL has no host (e.g. "mailto:x"); "" for an empty host.
  std::optional<std::string> host() const;
  // The explicit port, absent when omitted or equal to the scheme's default.
  std::optional<std::uint16_t> port() const;
  // port(), else the scheme's default port (nullopt for non-special schemes).
  std::optional<std::uint16_t> port_or_default() const;
  // Serialised path: "/a/b" for hierarchical URLs, the opaque text otherwise.
  std::string_view path() const;
  // Without the leading '?' / '#'; nullopt when absent ("" when present but empty).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool is_special() const;
  bool has_opaque_path() const;
  // "scheme://host[:port]" for http(s)/ws(s)/ftp, "null" otherwise.
  std::string origin() const;

  // Replaces the query (nullopt removes it); the text is percent-encoded
  // with the query encode set for this URL's scheme.
  void set_query(std::optional<std::string_view> query);
  // Replaces the fragment (nullopt removes it).
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlParser;

  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // serialised ("/a/b", or the opaque path)
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Every "%XX" (two hex digits) becomes its byte; a '%' without two hex
// digits after it stays as it is. The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded serialisation of one component: ASCII
// letters, digits and * - . _ pass unchanged, a space becomes '+', every
// other byte of the UTF-8 text becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view text);
// "k1=v1&k2=v2", each side through form_urlencode.
std::string form_urlencoded_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text with every user-info ("user:secret@") taken out that the parser
// reads with a user name or password when it starts at any position of the
// text and the address ends anywhere: "scheme://user:secret@host/…" becomes
// "scheme://host/…", and so do the forms the parser reads the same way
// ("http:user:secret@host", "HTTP:\\user:secret@host", "1.http://…",
// "xhttps:user:secret@host", tabs and line breaks inside, a second link after
// "%20"), and so is an address of any scheme in a JSON text that writes '/'
// as "\/" ("rtmp:\/\/user:secret@host\/live"), as it reads once decoded.
// A word that ends in a special scheme reads as one: "news: write to
// admin@example.test" becomes "news:example.test". The user-info ends where
// the parser ends it: at an '@' before the path, query or fragment that a
// host follows, blanks and all ('\' ends the authority of http, https, ws,
// wss and ftp only); the last such '@' is taken. Text the parser reads no user
// name or password in stays as it is. Linear in the text. shown_text, which
// every outside text that is shown or stored goes through, calls it first.
std::string without_credentials(std::string_view text);

}  // namespace qmv
