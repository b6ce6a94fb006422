#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qmv/core/http.hpp"
#include "qmv/core/url.hpp"
#include "qmv/fetch/lib.hpp"
#include "qmv/fetch/part_file.hpp"

// Pure judgements of what the backend and the media servers hand us: links,
// request headers, response heads and the first body bytes. Nothing here
// touches the disk or the network.
namespace qmv::fetch {

// The header map every request of one download sends: names lower-cased,
// no Range or If-Range, Accept-Encoding "identity". "bad header {name}" for
// a name that is no HTTP token or a value with a control character.
std::expected<http::Headers, FetchError> build_request_headers(const TextMap& headers);

// An absolute http or https URL; its href() is the link's normalised text.
std::optional<Url> parse_link(std::string_view text);

// Refuses an encoded body ("unexpected encoding {}") and a page or JSON
// content type ("not media: {}").
std::expected<void, std::string> check_media_headers(const http::Headers& headers);

// A strong ETag as received, else Last-Modified.
std::optional<std::string> read_validator(const http::Headers& headers);

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// "bytes START-…/TOTAL" (or "/*"); the end of the range is not read.
std::optional<ContentRange> parse_content_range(const http::Headers& headers);

// "bad Content-Range" when there is none, or when its total leaves no byte
// at or after its start.
std::expected<ContentRange, std::string> content_range_error(
    const std::optional<ContentRange>& range);

std::optional<std::uint64_t> parse_content_length(const http::Headers& headers);

// Whether a range answer continues the version of the resource the partial
// file holds.
bool resume_ok(const PartMeta& stored, const std::optional<std::string>& validator,
               std::optional<std::uint64_t> total);

// Refuses an empty body and one that starts like a web page or a playlist.
std::expected<void, std::string> sniff_body(std::string_view first_bytes);

// The client's text, then ": " and each underlying cause.
std::string http_error_text(const http::Error& error);

}  // namespace qmv::fetch
