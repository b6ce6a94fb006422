/*
 * Turns the raw host part of a URL into its serialised form, following the URL standard's host
 * parser. parse_host picks the route: bracketed text goes through parse_ipv6 and serialise_ipv6,
 * and an opaque host is checked for forbidden code points and percent-encoded. Any other host is
 * percent-decoded and handed to parse_domain. parse_domain runs domain_to_ascii, which lowercases
 * plain ASCII or calls ICU's UTS #46 mapping, then rejects forbidden domain code points and, when
 * the last label looks numeric, reparses the whole name as IPv4. Failures come back as a UrlError
 * inside std::expected.
 */
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "qmv/core/text.hpp"
#include "url_host.hpp"

namespace qmv::url_detail {

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Accepts both letter cases; anything else, including the 0xFFFFFFFF end marker that parse_ipv6
// reads past the end, yields -1, which callers test for.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

namespace {

// Widens the host set with every C0 control, '%' and DEL; parse_domain applies it to the ASCII
// result, while opaque hosts are checked only against the narrower host set and so may keep '%'.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 -----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces. compress records the piece index
// where "::" appeared, and the pieces written after it are moved to the end afterwards; without
// "::" exactly eight pieces are required.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Past the end the lambda returns 0xFFFFFFFF as an end marker, so lookahead such as at(p + 1)
  // never indexes outside the view.
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : 0xFFFFFFFF; };
  constexpr char32_t kEof = 0xFFFFFFFF;

  // A leading colon is only valid as "::"; e.g. "::1" sets compress to 1 and then writes 1 into
  // piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    // A ninth piece would index past the array.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // At most four hex digits are taken per piece; a fifth digit is left unread and then fails the
    // checks below.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read start an embedded IPv4 address, so p is rewound by their
    // length to reread them as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 part fills two pieces, so it must begin at piece 6 or earlier.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          std::uint32_t number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after compress to the tail, from the last backwards; e.g. "::1" ends
  // with piece_index 2 and compress 1, so one swap moves piece 1 into piece 7 and leaves zeros
  // between.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is compressed to "::".
  std::optional<std::size_t> compress;
  // Trace: pieces 1,0,0,0,0,0,0,1 give compress 1 with a run length of 6.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // ignore0 skips the remaining zero pieces of the compressed run; the colon before the run was
  // already written by the previous piece, so only one more is added unless the run starts at
  // piece 0. The example above serialises as "[1::1]".
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble is always written so a zero piece
      // prints as "0"; e.g. 0x0db8 prints "db8".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 -----------------------------------------------------------------

// Returns nullopt when the text is not a number in any of the accepted
// forms; values are saturated above 2^32 so that range checks stay correct.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as in "1..2", is not a number.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" prefix selects hex and a leading 0 on a longer string selects octal, e.g. "010" is 8; a
  // bare "0x" leaves nothing to read and yields 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit = hex_value(static_cast<unsigned char>(ch));
    // A digit outside the radix fails, so "08" or "com" (its 'c' is 12) is not a number.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t next = input.find('.', pos);
    if (next == std::string_view::npos) {
      parts.push_back(input.substr(pos));
      return parts;
    }
    parts.push_back(input.substr(pos, next - pos));
    pos = next + 1;
  }
}

// Decides whether the name must be parsed as IPv4: only the last label counts, after dropping one
// trailing empty label left by a final dot. split_dots always returns at least one part, so back()
// is valid; "example.com" is false because "com" fails parse_ipv4_number, while "a.0x1f" is true.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is allowed, as in "1.2.3.4.".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part except the last must fit one octet.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the others left over, below 2^(8*(5-n)) for n parts; e.g.
  // "1.65535" allows values under 2^24 and yields 1.0.255.255.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IDNA -----------------------------------------------------------------

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// UTS #46 processing as the URL standard asks for it: nontransitional, with
// the bidi and joiner checks, without the STD3 rules. The standard turns
// CheckHyphens and VerifyDnsLength off; ICU has no switch for them, so their
// errors are ignored instead.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's UTS #46 instance is immutable and may be used from many threads.
const UIDNA* uts46() {
  // The function-local static is initialised once even under concurrent first calls; if ICU fails
  // to open the instance, nullptr is kept and every later call reports IdnaError.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

}  // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  // ASCII names with no "xn--" label skip ICU and are only lowercased; an ACE label still goes
  // through ICU so its encoded form is checked.
  bool needs_idna = !is_ascii(domain);
  if (!needs_idna) {
    auto labels = split_dots(domain);
    needs_idna = std::any_of(labels.begin(), labels.end(), starts_with_ace_prefix);
  }
  if (!needs_idna) return to_lower_ascii(domain);

  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(UrlError::IdnaError);
  // Keeps the length and the padded buffer below within int32_t, which ICU's length parameters
  // use.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::unexpected(UrlError::IdnaError);
  }
  const auto length = static_cast<std::int32_t>(domain.size());
  // Mapping can lengthen the text; one retry with the size ICU asks for.
  std::string result(domain.size() + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, result.data(),
                               static_cast<std::int32_t>(result.size()), &info, &status);
    // On overflow ICU returns the length it needs as written, so the buffer is resized to that for
    // the second round; a second overflow falls through to the failure below.
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      result.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    // Any error outside the ignored set, such as a bidi or joiner violation, fails the host.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      return std::unexpected(UrlError::IdnaError);
    }
    result.resize(static_cast<std::size_t>(written));
    // A name that maps to no text is reported as an empty host rather than accepted.
    if (result.empty()) return std::unexpected(UrlError::EmptyHost);
    return result;
  }
  return std::unexpected(UrlError::IdnaError);
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host must end with ']'; a lone "[" has size 1 and fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return std::unexpected(UrlError::InvalidIpv6Address);
    auto address = parse_ipv6(to_code_points(input.substr(1, input.size() - 2)));
    if (!address) return std::unexpected(UrlError::InvalidIpv6Address);
    return serialise_ipv6(*address);
  }
  // Opaque hosts are neither decoded nor IDNA-mapped: code points are only checked against the
  // host set and C0 controls are percent-encoded.
  if (is_opaque) {
    std::u32string code_points = to_code_points(input);
    std::string out;
    for (char32_t c : code_points) {
      if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError::InvalidDomainCharacter);
      append_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // Percent-decoding happens before IDNA, so "ex%61mple" reaches domain_to_ascii as "example".
  return parse_domain(lossy_utf8(percent_decode(input)));
}

std::expected<std::string, UrlError> parse_domain(std::string_view domain) {
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked on the ASCII output, so text that UTS #46 maps to something else is judged by its
  // mapped form.
  for (char ch : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return std::unexpected(UrlError::InvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(UrlError::InvalidIpv4Address);
    return serialise_ipv4(*address);
  }
  return ascii;
}

}  // namespace qmv::url_detail
