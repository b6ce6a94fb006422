#include "qmv/core/url.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "qmv/core/text.hpp"
#include "url_host.hpp"

namespace qmv {

std::string UrlParseError::message() const {
  switch (kind) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "relative URL without a base";
}

namespace url_detail {

namespace {

bool in_c0_control_set(char32_t c) {
  return c < 0x20 || c > 0x7E;
}

bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_special_query_set(char32_t c) {
  return in_query_set(c) || c == '\'';
}

bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

}  // namespace

bool in_encode_set(EncodeSet set, char32_t c) {
  switch (set) {
    case EncodeSet::C0Control:
      return in_c0_control_set(c);
    case EncodeSet::Fragment:
      return in_fragment_set(c);
    case EncodeSet::Query:
      return in_query_set(c);
    case EncodeSet::SpecialQuery:
      return in_special_query_set(c);
    case EncodeSet::Path:
      return in_path_set(c);
    case EncodeSet::Userinfo:
      return in_userinfo_set(c);
  }
  return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(set, c)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) percent_encode_byte(out, b);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out += next_code_point(text, pos);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace url_detail

namespace {

using url_detail::append_encoded;
using url_detail::EncodeSet;
using url_detail::hex_value;
using url_detail::is_ascii_digit;

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
bool is_tab_or_newline(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r';
}
// What a scheme holds after its first letter.
bool is_scheme_char(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

std::vector<std::string> split_path(std::string_view serialised) {
  std::vector<std::string> out;
  if (serialised.empty()) return out;
  std::size_t pos = 1;  // past the leading '/'
  while (true) {
    std::size_t next = serialised.find('/', pos);
    if (next == std::string_view::npos) {
      out.emplace_back(serialised.substr(pos));
      break;
    }
    out.emplace_back(serialised.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

// The basic URL parser's state machine, run over the input's code points.
struct UrlParser {
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  std::u32string input;
  const Url* base = nullptr;

  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  bool opaque = false;
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    username = base->username_;
    password = base->password_;
    host = base->host_;
    port = base->port_;
  }

  // Where the authority, and the host and port within it, end.
  bool ends_authority(char32_t c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  // Parses the buffer as the host and empties it.
  std::expected<void, UrlError> take_host(std::u32string& buffer) {
    auto parsed = url_detail::parse_host(url_detail::to_utf8(buffer), !special());
    if (!parsed) return std::unexpected(parsed.error());
    host = std::move(*parsed);
    buffer.clear();
    return {};
  }

  // Starts an empty query or fragment when c is its marker.
  bool begin_query_or_fragment(char32_t c, State& state) {
    if (c == '?') {
      query = "";
      state = State::Query;
    } else if (c == '#') {
      fragment = "";
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  // A reference relative to the base keeps the base's path and query. True
  // when c begins a path of its own: the query is dropped, and the caller
  // trims the path and goes on in the path state.
  bool continue_from_base_path(char32_t c, State& state) {
    path = split_path(base->path_);
    query = base->query_;
    if (begin_query_or_fragment(c, state) || c == kEof) return false;
    query.reset();
    return true;
  }

  std::expected<void, UrlError> run();

  Url finish() {
    Url url;
    url.scheme_ = std::move(scheme);
    url.username_ = std::move(username);
    url.password_ = std::move(password);
    url.host_ = std::move(host);
    url.port_ = port;
    url.opaque_path_ = opaque;
    if (opaque) {
      url.path_ = std::move(opaque_path);
    } else {
      for (const auto& segment : path) {
        url.path_ += '/';
        url.path_ += segment;
      }
    }
    url.query_ = std::move(query);
    url.fragment_ = std::move(fragment);
    url.serialise();
    return url;
  }
};

std::expected<void, UrlError> UrlParser::run() {
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::string query_buffer;

  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> char32_t {
    return (i >= 0 && i < size) ? input[static_cast<std::size_t>(i)] : kEof;
  };
  auto remaining = [&](std::ptrdiff_t p) -> std::u32string_view {
    std::u32string_view all(input);
    return p + 1 < size ? all.substr(static_cast<std::size_t>(p + 1)) : std::u32string_view{};
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_scheme_char(c)) {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          scheme = url_detail::to_utf8(buffer);
          buffer.clear();
          if (scheme == "file") {
            state = State::File;
          } else if (special() && base && base->scheme_ == scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining(p).empty() && remaining(p)[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base || (base->opaque_path_ && c != '#'))
          return std::unexpected(UrlError::RelativeUrlWithoutBase);
        if (base->opaque_path_ && c == '#') {
          scheme = base->scheme_;
          opaque = true;
          opaque_path = base->path_;
          query = base->query_;
          fragment = "";
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining(p).empty() && remaining(p)[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        scheme = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          if (continue_from_base_path(c, state)) {
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && !remaining(p).empty() && remaining(p)[0] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? password : username, cp, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          if (auto taken = take_host(buffer); !taken) return taken;
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (special() && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          if (auto taken = take_host(buffer); !taken) return taken;
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += c;
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char32_t d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              if (value > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            auto port_value = static_cast<std::uint16_t>(value);
            if (default_port(scheme) == port_value) {
              port.reset();
            } else {
              port = port_value;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        scheme = "file";
        host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          host = base->host_;
          if (continue_from_base_path(c, state)) {
            std::u32string_view rest =
                std::u32string_view(input).substr(static_cast<std::size_t>(p));
            if (!starts_with_windows_drive_letter(rest)) {
              shorten_path();
            } else {
              path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            host = base->host_;
            std::u32string_view rest =
                p < size ? std::u32string_view(input).substr(static_cast<std::size_t>(p))
                         : std::u32string_view{};
            auto base_path = split_path(base->path_);
            if (!starts_with_windows_drive_letter(rest) && !base_path.empty() &&
                is_normalized_windows_drive_letter(base_path[0])) {
              path.push_back(base_path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as its first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            host = "";
            state = State::PathStart;
          } else {
            if (auto taken = take_host(buffer); !taken) return taken;
            if (host == "localhost") host = "";
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(c, state) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // The buffer holds already-encoded text (see below), so the dot
          // checks see "%2e" forms as the standard wants.
          std::string segment = url_detail::to_utf8(buffer);
          if (is_double_dot(segment)) {
            shorten_path();
            if (!slash) path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) path.emplace_back();
          } else {
            if (scheme == "file" && path.empty() && segment.size() == 2 &&
                is_windows_drive_letter(buffer)) {
              segment[1] = ':';
            }
            path.push_back(std::move(segment));
          }
          buffer.clear();
          begin_query_or_fragment(c, state);
        } else {
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::Path);
          for (unsigned char b : encoded) buffer += b;
        }
        break;
      }

      case State::OpaquePath:
        if (c == ' ') {
          auto rest = remaining(p);
          if (!rest.empty() && (rest[0] == '?' || rest[0] == '#')) {
            opaque_path += "%20";
          } else {
            opaque_path += ' ';
          }
        } else if (!begin_query_or_fragment(c, state) && c != kEof) {
          append_encoded(opaque_path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char32_t cp : buffer) append_encoded(*query, cp, set);
          buffer.clear();
          begin_query_or_fragment(c, state);
        } else {
          buffer += c;
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*fragment, c, EncodeSet::Fragment);
        break;
    }
    if (p >= size) break;
  }
  return {};
}

std::expected<Url, UrlParseError> Url::parse(std::string_view input, const Url* base) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(UrlParseError{UrlError::Overflow});
  }
  UrlParser parser;
  parser.base = base;
  std::u32string code_points = url_detail::to_code_points(input);
  auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
  std::size_t begin = 0;
  std::size_t end = code_points.size();
  while (begin < end && is_c0_or_space(code_points[begin])) ++begin;
  while (end > begin && is_c0_or_space(code_points[end - 1])) --end;
  parser.input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_tab_or_newline(code_points[i])) parser.input += code_points[i];
  }
  if (auto ran = parser.run(); !ran) return std::unexpected(UrlParseError{ran.error()});
  Url url = parser.finish();
  if (url.href_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(UrlParseError{UrlError::Overflow});
  }
  return url;
}

std::expected<Url, UrlParseError> Url::join(std::string_view relative) const {
  return parse(relative, this);
}

void Url::serialise() {
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without "/." a path starting with an empty segment would read back as a host.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::string_view Url::scheme() const {
  return scheme_;
}
std::string_view Url::username() const {
  return username_;
}
std::string_view Url::password() const {
  return password_;
}
std::optional<std::string> Url::host() const {
  return host_;
}
std::optional<std::uint16_t> Url::port() const {
  return port_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string_view Url::path() const {
  return path_;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}
bool Url::has_opaque_path() const {
  return opaque_path_;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

namespace {

// A setter's text: its leading marker dropped, tabs and line breaks
// removed, the rest encoded with set.
std::string encode_component(std::string_view text, char marker, EncodeSet set) {
  if (!text.empty() && text[0] == marker) text.remove_prefix(1);
  std::string encoded;
  for (char32_t c : url_detail::to_code_points(text)) {
    if (!is_tab_or_newline(c)) append_encoded(encoded, c, set);
  }
  return encoded;
}

}  // namespace

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    query_ =
        encode_component(*query, '?', is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  serialise();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    fragment_ = encode_component(*fragment, '#', EncodeSet::Fragment);
  }
  serialise();
}

std::string percent_decode(std::string_view input) {
  auto hex_at = [&](std::size_t at) { return hex_value(static_cast<unsigned char>(input[at])); };
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_at(i + 1) >= 0 && hex_at(i + 2) >= 0) {
      out += static_cast<char>(hex_at(i + 1) * 16 + hex_at(i + 2));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out += static_cast<char>(b);
    } else if (b == ' ') {
      out += '+';
    } else {
      url_detail::percent_encode_byte(out, b);
    }
  }
  return out;
}

std::string form_urlencoded_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

namespace {

// The schemes the parser can read before the ':' at colon, starting at any
// position of the text: a scheme is any run of scheme characters that begins
// with a letter and ends at the ':', tabs and line breaks dropped.
struct SchemeReadings {
  // One with an authority after any run of '/' and '\' (none included).
  bool special = false;
  // One with an authority only after exactly "//".
  bool other = false;
};

SchemeReadings schemes_before(std::string_view text, std::size_t colon) {
  SchemeReadings found;
  std::string last;  // the run's last five characters, lower-case, in reverse
  for (std::size_t i = colon; i > 0; --i) {
    const char c = text[i - 1];
    if (is_tab_or_newline(c)) continue;
    if (!is_scheme_char(c)) break;
    // The run from its last letter on is one letter, or a letter followed
    // by what no special scheme holds: always another scheme.
    found.other = found.other || is_ascii_alpha(c);
    if (last.size() < 5) last += static_cast<char>(ascii_lower(c));
  }
  // "file" has no user-info, so it counts as neither.
  for (std::string_view name : {"ptth", "sptth", "sw", "ssw", "ptf"}) {
    found.special = found.special || last.starts_with(name);
  }
  return found;
}

// Where the authority begins after a special scheme's ':' at colon.
std::size_t past_any_slashes(std::string_view text, std::size_t colon) {
  std::size_t pos = colon + 1;
  while (pos < text.size() &&
         (text[pos] == '/' || text[pos] == '\\' || is_tab_or_newline(text[pos]))) {
    ++pos;
  }
  return pos;
}

// How an address of another scheme is read: as it stands, or as a JSON
// text that writes '/' as "\/" is read once it is decoded.
enum class Slashes : std::uint8_t { plain, escaped };

bool escaped_slash_at(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == '/';
}

// Where the authority begins after another scheme's ':' at colon; nullopt
// when no "//" follows it.
std::optional<std::size_t> past_two_slashes(std::string_view text, std::size_t colon,
                                            Slashes slashes) {
  std::size_t pos = colon + 1;
  for (int slash = 0; slash < 2; ++slash) {
    while (pos < text.size() && is_tab_or_newline(text[pos])) ++pos;
    if (slashes == Slashes::escaped && escaped_slash_at(text, pos)) {
      pos += 2;
      continue;
    }
    if (pos == text.size() || text[pos] != '/') return std::nullopt;
    ++pos;
  }
  return pos;
}

// What a code point alone makes of a special scheme's host once decoded.
enum class HostStart : std::uint8_t { unknown, host, nothing, no_host };

HostStart host_start(char32_t c) {
  // Each code point is put to the host parser once per process.
  static std::array<std::atomic<HostStart>, 0x110000> known{};
  if (c >= known.size()) return HostStart::no_host;
  HostStart start = known[c].load(std::memory_order_relaxed);
  if (start == HostStart::unknown) {
    std::string alone;
    append_utf8(alone, c);
    auto parsed = url_detail::parse_domain(alone);
    // Mapped to nothing (a soft hyphen): what follows decides.
    start = parsed                                  ? HostStart::host
            : parsed.error() == UrlError::EmptyHost ? HostStart::nothing
                                                    : HostStart::no_host;
    known[c].store(start, std::memory_order_relaxed);
  }
  return start;
}

// The code points of text[pos, end) with tabs and line breaks dropped, as
// the parser sees them.
class CodePoints {
 public:
  CodePoints(std::string_view text, std::size_t pos, std::size_t end)
      : text_(text.substr(0, end)), pos_(pos) {}

  std::optional<char32_t> peek() {
    skip_dropped();
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t at = pos_;
    return next_code_point(text_, at);
  }
  std::optional<char32_t> take() {
    skip_dropped();
    if (pos_ >= text_.size()) return std::nullopt;
    return next_code_point(text_, pos_);
  }

 private:
  void skip_dropped() {
    while (pos_ < text_.size() && is_tab_or_newline(text_[pos_])) ++pos_;
  }
  std::string_view text_;
  std::size_t pos_;
};

// Whether "[…]" from the '[' at text[pos] up to its ']' before end is an
// IPv6 address.
bool ipv6_follows(std::string_view text, std::size_t pos, std::size_t end) {
  CodePoints points(text, pos, end);
  std::string host;
  while (auto c = points.take()) {
    append_utf8(host, *c);
    if (*c == ']') return url_detail::parse_host(host, false).has_value();
    if (*c == '@') return false;
  }
  return false;
}

// Whether some host the parser takes can begin right after the '@' at at,
// before end (where the authority ends): the parser ends the user-info at an
// '@' only when a host follows it, and the end of the address may be
// anywhere. The shortest host does: its first code point, after any that
// the domain steps map to nothing.
bool host_follows(std::string_view text, std::size_t at, std::size_t end, bool special) {
  CodePoints points(text, at + 1, end);
  auto first = points.peek();
  if (!first || *first == '@') return false;
  if (*first == '[') return ipv6_follows(text, at + 1, end);
  if (!special) return !url_detail::is_forbidden_host_code_point(*first);
  // A special host is percent-decoded first; the port begins at ':'.
  std::string bytes;
  std::size_t used = 0;
  while (true) {
    while (bytes.size() - used < 4) {
      auto c = points.peek();
      if (!c || *c == '@' || *c == ':') break;
      points.take();
      if (*c == '%') {
        auto high = points.peek();
        if (high && url_detail::hex_value(*high) >= 0) {
          CodePoints after_high = points;
          after_high.take();
          auto low = after_high.peek();
          if (low && url_detail::hex_value(*low) >= 0) {
            points = after_high;
            points.take();
            bytes +=
                static_cast<char>(url_detail::hex_value(*high) * 16 + url_detail::hex_value(*low));
            continue;
          }
        }
      }
      append_utf8(bytes, *c);
    }
    if (used == bytes.size()) return false;
    const std::string_view rest = std::string_view(bytes).substr(used);
    std::size_t length = 0;
    const char32_t c = next_code_point(rest, length);
    used += length;
    switch (host_start(c)) {
      case HostStart::host:
        return true;
      case HostStart::nothing:
        continue;
      default:
        return false;
    }
  }
}

// Where the parser ends the user-info of the authorities that one kind of
// scheme begins in a text. An authority runs up to the first of the
// characters that end it (also across blanks and line breaks, which the
// parser keeps in a user-info or drops), or to wherever the address ends;
// its user-info ends at an '@' in it that a host follows, the last such
// '@' for the longest.
class UserInfoEnds {
 public:
  UserInfoEnds(std::string_view text, bool special, Slashes slashes = Slashes::plain)
      : text_(text),
        special_(special),
        slashes_(slashes),
        authority_ends_(special ? "/?#\\" : "/?#") {}

  // The last '@' that ends a user-info of the authority beginning at start,
  // or npos when it has none. Starts must not decrease from call to call.
  std::size_t at(std::size_t start) {
    // A start inside the authority last looked at shares its end, and the
    // '@'s after the one found were found to have no host: every byte is
    // looked at a bounded number of times.
    if (start >= end_) {
      end_ = authority_end(start);
      last_at_ = std::string_view::npos;
      const std::string_view authority = text_.substr(start, end_ - start);
      for (std::size_t at = authority.rfind('@'); at != std::string_view::npos;
           at = at == 0 ? std::string_view::npos : authority.rfind('@', at - 1)) {
        if (host_follows(text_, start + at, end_, special_)) {
          last_at_ = start + at;
          break;
        }
      }
    }
    return last_at_ != std::string_view::npos && last_at_ >= start ? last_at_
                                                                   : std::string_view::npos;
  }

 private:
  std::size_t authority_end(std::size_t start) const {
    const std::size_t end = std::min(text_.find_first_of(authority_ends_, start), text_.size());
    // Decoded, "\/" is the '/' that ends it.
    if (slashes_ == Slashes::escaped && end > start && escaped_slash_at(text_, end - 1)) {
      return end - 1;
    }
    return end;
  }

  std::string_view text_;
  bool special_;
  Slashes slashes_;
  std::string_view authority_ends_;
  std::size_t end_ = 0;
  std::size_t last_at_ = std::string_view::npos;
};

// Whether the user-info text[start, at) names a user or a password: the
// parser drops tabs and line breaks and the first ':' of it; a further '@'
// in it stays as "%40".
bool names_someone(std::string_view text, std::size_t start, std::size_t at) {
  bool colon_seen = false;
  for (std::size_t i = start; i < at; ++i) {
    if (is_tab_or_newline(text[i])) continue;
    if (text[i] != ':' || colon_seen) return true;
    colon_seen = true;
  }
  return false;
}

}  // namespace

std::string without_credentials(std::string_view text) {
  // The text around an address is not known, so every reading counts: an
  // address may begin at any letter before a ':' and end anywhere. Dropping
  // the longest user-info of each covers every shorter reading too.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;  // text before pos is written or dropped
  auto drop_user_info = [&](std::size_t start, std::size_t at) {
    if (at == std::string_view::npos || !names_someone(text, start, at)) return;
    if (start > pos) out.append(text.substr(pos, start - pos));
    pos = std::max(pos, at + 1);
  };
  UserInfoEnds special(text, true);
  UserInfoEnds other(text, false);
  UserInfoEnds other_escaped(text, false, Slashes::escaped);
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    const SchemeReadings schemes = schemes_before(text, colon);
    // The other reading's authority never begins after the special one's.
    if (schemes.other) {
      if (auto start = past_two_slashes(text, colon, Slashes::plain)) {
        drop_user_info(*start, other.at(*start));
      }
      if (auto start = past_two_slashes(text, colon, Slashes::escaped)) {
        drop_user_info(*start, other_escaped.at(*start));
      }
    }
    if (schemes.special) {
      const std::size_t start = past_any_slashes(text, colon);
      drop_user_info(start, special.at(start));
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qmv
