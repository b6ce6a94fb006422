#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qmv/core/url.hpp"

// Internals of the URL parser shared between its source files.
namespace qmv::url_detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(EncodeSet set, char32_t c);
void percent_encode_byte(std::string& out, unsigned char b);
// Appends c, percent-encoding its UTF-8 bytes when c is in the set.
void append_encoded(std::string& out, char32_t c, EncodeSet set);

bool is_ascii_digit(char32_t c);
// 0–15 for a hex digit, else -1.
int hex_value(char32_t c);

std::u32string to_code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

// The host parser: input is the raw host text (UTF-8); the result is the
// serialised host (domain, dotted IPv4, "[v6]" or opaque host).
std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque);

// A special scheme's host once percent-decoded (the domain steps of the
// host parser: UTS #46, forbidden code points, IPv4).
std::expected<std::string, UrlError> parse_domain(std::string_view domain);

// What no host holds (an opaque host included).
bool is_forbidden_host_code_point(char32_t c);

// UTS #46 ToASCII with the URL standard's flags (beStrict false).
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace qmv::url_detail
