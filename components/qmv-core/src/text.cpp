/*
 * UTF-8 and ASCII text helpers. next_code_point is the one decoder: it accepts only well-formed
 * sequences and turns each maximal ill-formed subpart into one U+FFFD. is_utf8 checks the same
 * byte ranges without decoding. lossy_utf8 combines the two to repair text, and trim walks code
 * points through next_code_point and is_unicode_space. The ASCII helpers change or skip only
 * 'A'..'Z' and plain space bytes, so multi-byte UTF-8 sequences pass through them untouched.
 */
#include "qmv/core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qmv {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}
}  // namespace

// Requires pos < s.size() and advances pos past what it consumed. lo and hi bound only the second
// byte, which rules out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
// Later bytes fall back to 80..BF.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0, C1, F5..FF and a lone continuation byte all fall to the else branch, which consumes one
  // byte.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    // Example: "\xE0\x80" fails at its second byte, so only E0 is consumed, and 80 becomes a
    // second U+FFFD on the next call. "\xE2\x82" at the end of s consumes both bytes for a single
    // U+FFFD.
    if (i >= s.size() || !in(byte(i), lo, hi)) {
      pos = i;  // a maximal subpart is replaced by one U+FFFD
      return kReplacement;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  // The size of c picks 1 to 4 bytes; the lead byte's high bits give the length, and each later
  // byte carries six bits under 10xxxxxx.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Most texts are ASCII: skip eight such bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads the eight bytes whatever their alignment. Any set high bit means a non-ASCII
      // byte in the word, and the byte-wise path takes over from the word's first byte.
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080u) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) {
      need = 1;
    } else if (in(b0, 0xE0, 0xEF)) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A lead byte needs need continuation bytes after it, so fewer than need+1 bytes left means
    // the sequence is cut short.
    if (end - p <= need) return false;
    for (int k = 1; k <= need; ++k) {
      if (!in(p[k], lo, hi)) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    p += need + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied unchanged, without the decode loop.
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(bytes, pos);
    // next_code_point also returns U+FFFD for a real encoded U+FFFD. Only a three-byte EF BF BD
    // run is therefore copied as it stands, while each ill-formed subpart becomes a fresh U+FFFD.
    if (c == kReplacement && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, c);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    // end marks the byte after the last non-space code point seen; empty or all-space text gives
    // an empty view.
    if (!is_unicode_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Only 'A'..'Z' change, so bytes at or above 0x80 keep UTF-8 sequences intact.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_ascii_space(char c) {
  // Form feed counts as space here, but vertical tab does not.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Only the digits 0..9 are accepted: no sign, no spaces and no empty text.
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit passes the maximum exactly when value > (max - digit) / 10. Example:
    // "18446744073709551615" is accepted, while "18446744073709551616" fails here, with value
    // 1844674407370955161 against a bound of 1844674407370955160.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qmv
