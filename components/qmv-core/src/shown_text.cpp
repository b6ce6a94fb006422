/*
 * Prepares arbitrary bytes for display as one escaped line within a byte budget. shown_text
 * repairs invalid UTF-8, removes credentials from addresses and can reduce address words. It then
 * renders each code point through append_shown. Cuts fall only between whole rendered units, and
 * the cut side is marked with an ellipsis.
 */
#include "qmv/core/shown_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"

namespace qmv {
namespace {

constexpr std::string_view kCut = "\u2026";

// One line of the text's words, with the address words treated as the rule
// says.
std::string address_words(std::string_view text, const ShownTextRule& rule) {
  std::string out;
  bool skip = rule.skip_first_word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Each space code point is consumed here, so a run of spaces collapses into the single ' '
    // added between words below.
    if (is_unicode_space(next_code_point(text, pos))) continue;
    std::size_t end = pos;
    for (std::size_t at = end; at < text.size(); at = end) {
      if (is_unicode_space(next_code_point(text, end))) {
        end = at;
        break;
      }
    }
    const std::string_view word = text.substr(start, end - start);
    pos = end;
    if (skip) {
      skip = false;
      continue;
    }
    const bool address = word.find("://") != std::string_view::npos;
    if (address && rule.addresses == AddressWords::dropped) continue;
    if (!out.empty()) out += ' ';
    out += address ? std::string_view("<url>") : word;
  }
  return out;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// How one code point is shown.
void append_shown(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  if (control || is_bidi_control(c) || c == 0x2028 || c == 0x2029) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    return;
  }
  // A quote of 0 escapes nothing; otherwise the quote character and the backslash each gain a
  // leading backslash.
  if (quote != 0 && (c == static_cast<unsigned char>(quote) || c == '\\')) out += '\\';
  append_utf8(out, c);
}

}  // namespace

ShownText shown_text(std::string_view text, const ShownTextRule& rule) {
  std::string cleaned = without_credentials(lossy_utf8(text));
  if (rule.addresses != AddressWords::kept) cleaned = address_words(cleaned, rule);

  // Each code point's shown form is one unit; a cut falls between units.
  std::string unit;
  auto next_unit = [&](std::size_t& pos) -> const std::string& {
    unit.clear();
    append_shown(unit, next_code_point(cleaned, pos), rule.quote);
    return unit;
  };
  std::string out;
  std::size_t first = 0;  // where the first code point shown starts
  // To keep the end, the shown size of the whole text is summed, then units are dropped from the
  // front until the rest fits. Example: max_bytes 5 and "abcdefg" give "…cdefg", and keeping the
  // start gives "abcde…". The ellipsis itself is not counted against max_bytes.
  if (rule.kept == KeptEnd::end) {
    std::size_t left = 0;
    for (std::size_t pos = 0; pos < cleaned.size();) left += next_unit(pos).size();
    if (left > rule.max_bytes) out = kCut;
    while (left > rule.max_bytes) left -= next_unit(first).size();
  }
  for (std::size_t pos = first; pos < cleaned.size();) {
    const std::string& shown = next_unit(pos);
    if (out.size() + shown.size() > rule.max_bytes && rule.kept == KeptEnd::start) {
      out += kCut;
      break;
    }
    out += shown;
  }
  return ShownText(std::move(out));
}

}  // namespace qmv
