#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qmv {

// Bytes to UTF-8 text: every invalid sequence becomes U+FFFD (maximal
// subparts, as WHATWG's decoder does).
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (what lossy_utf8 leaves as it
// is); checks without building a copy.
bool is_utf8(std::string_view bytes);

// A file-system path as UTF-8 text, lossily.
std::string path_to_text(const std::filesystem::path& path);

// True for Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// Strips Unicode white space at both ends (the text is UTF-8).
std::string_view trim(std::string_view text);

// Decodes one code point at text[pos]; advances pos. Invalid bytes yield
// U+FFFD and advance by one maximal subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

std::string to_lower_ascii(std::string_view text);

// ASCII letters compare without regard to case; every other byte as it is.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Space, tab, line feed, carriage return and form feed.
bool is_ascii_space(char c);

// Strips is_ascii_space characters at both ends.
std::string_view trim_ascii(std::string_view text);

// One or more ASCII digits within 64 bits; nothing else (no sign, space or
// separator). nullopt when empty, on any other character, or on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace qmv
