/*
 * Builds the request headers for a resumable media download and reads the response headers it gets
 * back. The request side checks every header a caller passes, drops any range headers and asks for
 * the body without content coding. The response side rejects replies that look like pages or
 * playlists, judging first by their headers and then by the body's first bytes. It also pulls out
 * a validator, the Content-Range start and total, and the Content-Length. resume_ok then compares
 * these with a stored partial file's metadata. Every header read except the ETag goes through
 * text_value, so a value with bytes outside printable ASCII counts as absent.
 */
#include "qmv/fetch/http.hpp"

#include <array>

#include "number.hpp"
#include "qmv/core/text.hpp"

namespace qmv::fetch {

namespace {

// Only control bytes other than tab, and DEL, fail; bytes from 0x80 up pass here, unlike in
// readable_as_text.
bool is_field_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Stricter than is_field_value: any byte from 0x80 up fails.
bool readable_as_text(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// The first occurrence of a header, when its bytes are plain text.
std::optional<std::string_view> text_value(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !readable_as_text(*value)) return std::nullopt;
  return value;
}

}  // namespace

// The first bad name or value fails the whole map with an error naming that header; names are
// lower-cased, matching the lower-case names removed and set below.
std::expected<http::Headers, FetchError> build_request_headers(const TextMap& headers) {
  http::Headers out;
  for (const auto& [name, value] : headers) {
    if (!http::is_header_name(name) || !is_field_value(value))
      return std::unexpected(FetchError::invalid_request("bad header " + name));
    out.set(to_lower_ascii(name), value);
  }
  // Ranges are the download's own business.
  out.remove("range");
  out.remove("if-range");
  // The partial file holds the resource's bytes as they are; a coded body
  // could not be continued by byte position.
  out.set("accept-encoding", "identity");
  return out;
}

std::optional<Url> parse_link(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  return std::move(*url);
}

// A missing or non-text header passes. The type is compared on its trimmed, lower-cased essence
// before ';', so "Text/HTML; charset=utf-8" becomes "text/html" and is rejected.
std::expected<void, std::string> check_media_headers(const http::Headers& headers) {
  if (auto encoding = text_value(headers, "content-encoding")) {
    if (to_lower_ascii(*encoding) != "identity")
      return std::unexpected("unexpected encoding " + std::string(*encoding));
  }
  if (auto type = text_value(headers, "content-type")) {
    std::string_view essence = trim(type->substr(0, type->find(';')));
    std::string lower = to_lower_ascii(essence);
    if (lower == "text/html" || lower == "application/xhtml+xml" || lower == "application/json")
      return std::unexpected("not media: " + std::string(essence));
  }
  return {};
}

// A present but empty ETag gives an empty string and skips Last-Modified; a weak ("W/") or
// non-text ETag falls through to Last-Modified.
std::optional<std::string> read_validator(const http::Headers& headers) {
  if (auto etag = headers.get("etag")) {
    if (etag->empty()) return std::string();
    if (readable_as_text(*etag) && !etag->starts_with("W/")) return std::string(*etag);
  }
  if (auto modified = text_value(headers, "last-modified")) return std::string(*modified);
  return std::nullopt;
}

std::optional<ContentRange> parse_content_range(const http::Headers& headers) {
  auto value = text_value(headers, "content-range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value->substr(6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_standard_number(trim(range.substr(0, dash)));
  if (!start) return std::nullopt;
  return ContentRange{*start, parse_standard_number(trim(rest.substr(slash + 1)))};
}

// Start 100 with total 100 fails; a range with no total passes.
std::expected<ContentRange, std::string> content_range_error(
    const std::optional<ContentRange>& range) {
  // A total at or below the start describes no byte we asked for; taking it
  // would make the attempt's arithmetic wrap.
  if (!range || (range->total && *range->total <= range->start))
    return std::unexpected("bad Content-Range");
  return *range;
}

std::optional<std::uint64_t> parse_content_length(const http::Headers& headers) {
  auto value = text_value(headers, "content-length");
  if (!value) return std::nullopt;
  return parse_standard_number(*value);
}

// With both validators present, they must match, and the totals must be equal unless either total
// is unknown. Otherwise both totals must be known and equal: a stored total of 1000 and a new one
// of 1000 resume, while an unknown total never does.
bool resume_ok(const PartMeta& stored, const std::optional<std::string>& validator,
               std::optional<std::uint64_t> total) {
  bool totals_equal = stored.total && total && *stored.total == *total;
  if (stored.validator && validator) {
    if (*stored.validator != *validator) return false;
    return totals_equal || !stored.total || !total;
  }
  return totals_equal;
}

// The check runs after an optional UTF-8 byte order mark and leading ASCII spaces are skipped, and
// it ignores ASCII case, so "  <HTML>" is rejected. Empty input fails.
std::expected<void, std::string> sniff_body(std::string_view first_bytes) {
  if (first_bytes.empty()) return std::unexpected("empty body");
  std::string_view rest = first_bytes;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  static constexpr std::array<std::string_view, 5> kPagePrefixes = {"<!doctype html", "<html",
                                                                    "<head", "<body", "#extm3u"};
  for (auto prefix : kPagePrefixes)
    if (starts_with_ignoring_ascii_case(rest, prefix))
      return std::unexpected("not media: page or playlist body");
  return {};
}

std::string http_error_text(const http::Error& error) {
  return error.text_with_causes();
}

}  // namespace qmv::fetch
