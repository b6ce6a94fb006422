#include "qmv/core/shown_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/url.hpp"

namespace qmv {
namespace {

// ---- The reference: the URL parser itself, at every start and end ----------

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_dropped(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// Whether the scheme characters from start reach a ':' (tabs and line breaks
// dropped): from anywhere else the parser reads no scheme, whatever follows.
// Only spares the reference parses that fail.
bool scheme_reaches_colon(std::string_view text, std::size_t start) {
  for (std::size_t k = start; k < text.size(); ++k) {
    const char c = text[k];
    if (c == ':') return true;
    if (!is_dropped(c) && !is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return false;
}

// A host no generated text holds.
constexpr std::string_view kSentinelHost = "qq9sentinel";

// Which bytes of text lie in a user-info that the parser reads with a user
// name or a password, for any start and any end of the address in the text:
// from just past the scheme's ':' and the slashes the scheme takes, through
// the '@' after which the parser's host begins. Which readings have one is
// the parser's answer alone; the '@' is the one where cutting the text just
// after it and writing another host keeps the parser's user and password.
std::vector<bool> user_info_bytes(std::string_view text) {
  std::vector<bool> inside(text.size(), false);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An address read from here starts with its scheme's first letter (the
    // parser strips blanks and controls before one, which changes nothing).
    if (!is_letter(text[i]) || !scheme_reaches_colon(text, i)) continue;
    const std::size_t colon = text.find(':', i);
    // Each '@' where the cut text with another host is read with a user-info.
    struct Cut {
      std::size_t at;
      std::string username, password;
    };
    std::vector<Cut> cuts;
    for (std::size_t k = text.find('@', colon); k != std::string_view::npos;
         k = text.find('@', k + 1)) {
      auto cut = Url::parse(std::string(text.substr(i, k + 1 - i)) + std::string(kSentinelHost));
      if (cut && cut->host() == std::string(kSentinelHost)) {
        cuts.push_back({k, std::string(cut->username()), std::string(cut->password())});
      }
    }
    for (std::size_t j = colon + 1; j <= text.size(); ++j) {
      auto read = Url::parse(text.substr(i, j - i));
      if (!read || (read->username().empty() && read->password().empty())) continue;
      std::size_t start = colon + 1;
      if (read->is_special()) {
        while (start < j && (text[start] == '/' || text[start] == '\\' || is_dropped(text[start])))
          ++start;
      } else {
        for (int slash = 0; slash < 2; ++slash) {
          while (start < j && is_dropped(text[start])) ++start;
          ++start;  // the parser read an authority: a '/' is here
        }
      }
      std::size_t at = std::string_view::npos;
      for (const Cut& cut : cuts) {
        if (cut.at >= start && cut.at < j && cut.username == read->username() &&
            cut.password == read->password()) {
          at = cut.at;
        }
      }
      EXPECT_NE(at, std::string_view::npos)
          << "no '@' found for " << testing::PrintToString(std::string(text.substr(i, j - i)));
      if (at == std::string_view::npos) continue;
      for (std::size_t k = start; k <= at; ++k) inside[k] = true;
    }
  }
  return inside;
}

// Those bytes, for the text as it stands and as a JSON text that writes '/'
// as "\/" reads once decoded (both bytes of a "\/" in the decoded '/').
std::vector<bool> readable_user_info_bytes(std::string_view text) {
  std::string decoded;
  std::vector<std::size_t> from;  // where each decoded byte starts in text
  for (std::size_t k = 0; k < text.size(); ++k) {
    from.push_back(k);
    if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == '/') ++k;
    decoded += text[k];
  }
  from.push_back(text.size());
  std::vector<bool> inside = user_info_bytes(text);
  const std::vector<bool> inside_decoded = user_info_bytes(decoded);
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    for (std::size_t b = from[k]; inside_decoded[k] && b < from[k + 1]; ++b) inside[b] = true;
  }
  return inside;
}

// The text without those bytes.
std::string reference_clean(std::string_view text) {
  const std::vector<bool> inside = readable_user_info_bytes(text);
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (!inside[k]) out += text[k];
  }
  return out;
}

bool reads_user_info(std::string_view text) {
  for (bool b : readable_user_info_bytes(text)) {
    if (b) return true;
  }
  return false;
}

// ---- Generated texts ----------------------------------------------------------

class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : random_(seed) {}

  std::string text() {
    std::string out = pick(kLeads);
    out += before();
    out += address();
    const int more = below(4);
    if (more == 0) {
      // Two links joined by a blank, as pasted or as a parser writes it.
      out += pick({" ", "%20", "\t", ", "});
      out += before();
      out += address();
    } else if (more == 1) {
      out += pick({" ", "%20"});
      out += pick(kWords);
    }
    out += pick(kEnds);
    return out;
  }

 private:
  static constexpr std::string_view kLeads[] = {
      "", "cannot open ", "error sending request for url (", "'", "{\"message\":\"", "a@b: ",
  };
  static constexpr std::string_view kWords[] = {
      "x", "news", "views", "Windows", "e", "nhttp", "xhttps", "sftp", "file", "1", "\xC3\xA9",
  };
  static constexpr std::string_view kEnds[] = {
      "", ")", "'", "\"}", ": 404 Not Found", "\n[tcp @ 0x5] refused", " user@example.test",
  };

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string pick(std::initializer_list<std::string_view> options) {
    return std::string(options.begin()[below(static_cast<int>(options.size()))]);
  }
  template <std::size_t N>
  std::string pick(const std::string_view (&options)[N]) {
    return std::string(options[below(static_cast<int>(N))]);
  }

  // What stands right before the address: every kind of character.
  std::string before() {
    switch (below(9)) {
      case 0: {  // ASCII punctuation
        constexpr std::string_view marks = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
        return std::string(1, marks[below(static_cast<int>(marks.size()))]);
      }
      case 1:
        return std::string(1, static_cast<char>('0' + below(10)));
      case 2:
        return std::string(1, static_cast<char>((below(2) ? 'a' : 'A') + below(26)));
      case 3:
        return pick(kWords);
      case 4:  // not ASCII: a letter, a bidi control, a soft hyphen, a wide letter
        return pick({"\xC3\xA9", "\xE6\x97\xA5", "\xE2\x80\xAE", "\xC2\xAD", "\xEF\xBC\xA1"});
      case 5:  // as JSON writes a text
        return pick({"\\n", "\\t", "\\\"", "\\/", "\\u0041", "\\\\"});
      case 6:
        return pick({"%20", "%2F", "%3A", "%0A", "%"});
      case 7:
        return pick({" ", "\t", "\n", "\r\n", "  "});
      default:
        return "";
    }
  }

  std::string address() {
    std::string out = pick({"http", "https", "HTTP", "ws", "wss", "ftp", "file", "rtmp", "news",
                            "sftp", "x-y.z+1", "ht\ttp", "hTtPs"});
    out += pick({":", "://", ":/", ":\\\\", ":\\/\\/", ":///", ":/\\", ":\n//", "://\t", "//"});
    out += user_info();
    out += host();
    out += pick({"", "", "/x", "/a@b", "?q=1@2", "#f", "\\y", "\\u@h.test", ":8080/x", ":x",
                 "/x y@z.test"});
    return out;
  }

  std::string user_info() {
    switch (below(4)) {
      case 0:
        return "";
      default:
        return pick({"user:s3cret", "user", ":s3cret", "u:p w", "u:p@ss", "", ":", "@", "u%3Ap",
                     "us\xC3\xA9r:p\xC3\xA4ss", "u:p\\x", "u\t:p\nw", " write to admin", "u:p/q",
                     "u:p?q", "u:p#q"}) +
               "@";
    }
  }

  std::string host() {
    return pick({"h.test",    "h.test", "y.test", "[::1]",  "[::1", "127.0.0.1", "\xC3\xA4.test",
                 "%41.test",  "%zz",    "",       " h",     ":80",  "\xC2\xADh", "\xCC\x81h",
                 "1.2.3.4.5", "xn--",   "h",      "%C3%A4", "[",    "@h.test",   "\th.test"});
  }

  std::mt19937_64 random_;
};

// Under the sanitizers the reference's parses cost a hundred times more;
// that run looks at memory, the plain one at the texts.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTexts = 400;
#else
constexpr int kTexts = 2000;
#endif

std::uint64_t run_seed() {
  if (const char* given = std::getenv("QMV_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// The parser decides: over generated texts, the cleaning takes out exactly
// the bytes that some reading of the parser puts in a user-info with a user
// name or password, leaves a text in which it reads none as it is, and
// leaves nothing the parser could read one from. The shown text is that
// cleaned text escaped and cut, however short the cut.
TEST(ShownText, AgreesWithTheUrlParserOverGeneratedTexts) {
  const std::uint64_t seed = run_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QMV_SEED=" + std::to_string(seed) +
               " repeats this run)");
  TextMaker maker(seed);
  int with_user_info = 0;
  int failures = 0;
  for (int n = 0; n < kTexts && failures < 5; ++n) {
    const std::string text = maker.text();
    const std::string expected = reference_clean(text);
    const std::string cleaned = without_credentials(text);
    with_user_info += expected != text;
    if (cleaned != expected) {
      ++failures;
      ADD_FAILURE() << "text " << testing::PrintToString(text) << "\n  cleaned  "
                    << testing::PrintToString(cleaned) << "\n  expected "
                    << testing::PrintToString(expected);
      continue;
    }
    if (reads_user_info(cleaned)) {
      ++failures;
      ADD_FAILURE() << "still readable: " << testing::PrintToString(cleaned);
    }
    const ShownTextRule rule{.max_bytes = static_cast<std::size_t>(n % 97)};
    EXPECT_EQ(shown_text(text, rule), shown_text(expected, rule)) << testing::PrintToString(text);
  }
  // The generator reaches both kinds of text.
  EXPECT_GT(with_user_info, kTexts / 10);
}

// The forms that once kept a password, each alone and inside a sentence.
TEST(ShownText, TakesEveryUserInfoOutWhereverAnAddressStarts) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  for (const auto& c : {
           Case{"1.http://user:s3cret@h.test/x", "1.http://h.test/x"},
           Case{"-http://user:s3cret@h.test/x", "-http://h.test/x"},
           Case{"+http://user:s3cret@h.test/x", "+http://h.test/x"},
           Case{"...http://user:s3cret@h.test/x", "...http://h.test/x"},
           Case{"%20http://user:s3cret@h.test/x", "%20http://h.test/x"},
           Case{"xhttps:user:pw@h", "xhttps:h"},
           Case{"line\\nhttp:\\/\\/user:pw@h.test", "line\\nhttp:\\/\\/h.test"},
           Case{"{\"message\":\"bad\\nhttp:\\/\\/user:pw@h.test\"}",
                "{\"message\":\"bad\\nhttp:\\/\\/h.test\"}"},
           Case{"rtmp:\\/\\/user:s3cret@h.test\\/live", "rtmp:\\/\\/h.test\\/live"},
           Case{"{\"url\":\"x-y:\\/\\/u:s3cret@h.test\\/a?b\"}",
                "{\"url\":\"x-y:\\/\\/h.test\\/a?b\"}"},
           Case{"rtmp:/\\/u:s3cret@h.test", "rtmp:/\\/h.test"},
           // Decoded, the '/' ends the authority before the '@'.
           Case{"rtmp:\\/\\/u:p\\/x@h.test", "rtmp:\\/\\/u:p\\/x@h.test"},
           Case{"http://a.test/x%20http://b:s3cret@y.test/", "http://a.test/x%20http://y.test/"},
           Case{"error sending request for url (http://a.test/x%20http://b:s3cret@y.test/)",
                "error sending request for url (http://a.test/x%20http://y.test/)"},
           Case{"cannot open http://a.test/x http://b:s3cret@y.test/",
                "cannot open http://a.test/x http://y.test/"},
           Case{"file://u:s3cret@h.test/x", "file://h.test/x"},
           // A word that ends in a special scheme reads as one.
           Case{"news: write to admin@example.test", "news:example.test"},
           Case{"e.ws:me@h.test", "e.ws:h.test"},
           // No user name and no password: nothing to take out.
           Case{"http://@h.test/", "http://@h.test/"},
           Case{"http://:@h.test/", "http://:@h.test/"},
           // A host that a special scheme's parser refuses; after "//", any
           // other scheme read from "ttp" takes it.
           Case{"http:u:p@%zz/", "http:u:p@%zz/"},
           Case{"http:u:p@\xCC\x81h/", "http:u:p@\xCC\x81h/"},
           Case{"http://u:p@%zz/", "http://%zz/"},
           Case{"http://u:p@[::1/", "http://u:p@[::1/"},
           Case{"Error:me@example.test, mailto:me@example.test, at 12:30 a@b.test",
                "Error:me@example.test, mailto:me@example.test, at 12:30 a@b.test"},
       }) {
    EXPECT_EQ(shown_text(c.text, {.max_bytes = 1000}), c.shown) << c.text;
    EXPECT_EQ(reference_clean(c.text), c.shown) << c.text;
  }

  // Every printable character before seven schemes after three leads, with
  // the slashes as written and as JSON may write them.
  int kept = 0;
  for (std::string_view lead : {"", "x", "cannot open "}) {
    for (std::string_view scheme : {"http", "https", "ws", "wss", "ftp", "rtmp", "sftp"}) {
      for (char c = 0x20; c < 0x7F; ++c) {
        for (std::string_view slashes : {"://", ":\\/\\/"}) {
          const std::string text = std::string(lead) + c + std::string(scheme) +
                                   std::string(slashes) + "u:s3cret@h.test/x";
          kept += shown_text(text).str().find("s3cret") != std::string::npos;
        }
      }
    }
  }
  EXPECT_EQ(kept, 0);
}

// Controls, bidi controls and the quote mark are escaped after the cleaning
// (an escaped tab would no longer be dropped by the parser) and before the
// cut, which never splits a character or an escape.
TEST(ShownText, EscapesThenBounds) {
  struct Case {
    std::string_view text;
    ShownTextRule rule;
    std::string_view shown;
  };
  const std::string_view nul_text("a\0b", 3);
  for (const auto& c : {
           Case{"", {}, ""},
           Case{"line\nnext\r\ttab", {}, "line\\nnext\\r\\ttab"},
           Case{nul_text, {}, "a\\u0000b"},
           Case{"\x01\x7f\xC2\x85", {}, "\\u0001\\u007f\\u0085"},
           Case{"abc\xE2\x80\xAE"
                "gpj.exe",
                {},
                "abc\\u202egpj.exe"},
           Case{"\xD8\x9C\xE2\x80\x8E\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\xA8",
                {},
                "\\u061c\\u200e\\u2066\\u2069\\u2028"},
           Case{"bad \xFF byte", {}, "bad \xEF\xBF\xBD byte"},
           Case{"a`b\\c\"d", {.quote = '`'}, "a\\`b\\\\c\"d"},
           Case{"a`b\\c\"d", {.quote = '"'}, "a`b\\\\c\\\"d"},
           Case{"a`b\\c", {}, "a`b\\c"},
           Case{"http://u:p\tw@h.test", {}, "http://h.test"},
           Case{"abcdef", {.max_bytes = 6}, "abcdef"},
           Case{"abcdefg", {.max_bytes = 6}, "abcdef\u2026"},
           Case{"abcde\xC3\xA9", {.max_bytes = 6}, "abcde\u2026"},
           Case{"abc\n", {.max_bytes = 4}, "abc\u2026"},
           Case{"ab\xE2\x80\xAE", {.max_bytes = 7}, "ab\u2026"},
           Case{"ab\xE2\x80\xAE", {.max_bytes = 8}, "ab\\u202e"},
           Case{"abcdefg", {.max_bytes = 6, .kept = KeptEnd::end}, "\u2026bcdefg"},
           Case{"abcdef", {.max_bytes = 6, .kept = KeptEnd::end}, "abcdef"},
           Case{"\xC3\xA9"
                "bcdef",
                {.max_bytes = 6, .kept = KeptEnd::end},
                "\u2026bcdef"},
           Case{"\nabc", {.max_bytes = 4, .kept = KeptEnd::end}, "\u2026abc"},
           Case{"\xE2\x80\xAE"
                "ab",
                {.max_bytes = 7, .kept = KeptEnd::end},
                "\u2026ab"},
           Case{"\xE2\x80\xAE"
                "ab",
                {.max_bytes = 8, .kept = KeptEnd::end},
                "\\u202eab"},
           Case{"abc", {.max_bytes = 0, .kept = KeptEnd::end}, "\u2026"},
           // Cut first, the text would start with "s3cret@".
           Case{"http://u:s3cret@h.test/x",
                {.max_bytes = 12, .kept = KeptEnd::end},
                "\u2026p://h.test/x"},
           // Cut first, the text would end in "http://:s3c".
           Case{"see http://:s3cret@h.test/long", {.max_bytes = 15}, "see http://h.te\u2026"},
           Case{"  a http://u:p@x/y  and\nrtmp://z\tdone ",
                {.addresses = AddressWords::marked},
                "a <url> and <url> done"},
           Case{"a http:u:p@x/y b", {.addresses = AddressWords::marked}, "a http:x/y b"},
           Case{"Server returned 403",
                {.addresses = AddressWords::marked, .skip_first_word = true},
                "returned 403"},
           Case{"keep\xC2\xA0split\xE2\x80\xA8lines",
                {.addresses = AddressWords::marked},
                "keep split lines"},
           Case{"unable to download http://h.test/v: HTTP Error 403 (caused by \x1b[0mx)",
                {.addresses = AddressWords::dropped},
                "unable to download HTTP Error 403 (caused by \\u001b[0mx)"},
       }) {
    EXPECT_EQ(shown_text(c.text, c.rule), c.shown) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace qmv
