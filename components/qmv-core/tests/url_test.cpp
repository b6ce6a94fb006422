#include "qmv/core/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qmv {
namespace {

using json = nlohmann::json;

// The web-platform-tests table, kept beside this test (see data/url/README.md).
constexpr const char* kTablePath =
    QMV_SOURCE_DIR "/components/qmv-core/tests/data/url/urltestdata.json";

json load_table() {
  std::ifstream in(kTablePath, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + kTablePath);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The input as the parser sees it before the state machine: C0 controls and
// spaces trimmed, tabs and newlines removed.
std::string preprocessed(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool starts_with_http(std::string_view text) {
  std::string lower;
  for (char c : text.substr(0, 6))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("http:") || lower.starts_with("https:");
}

struct Components {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
  bool operator==(const Components&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Components& c) {
  return os << "href=" << c.href << " protocol=" << c.protocol << " username=" << c.username
            << " password=" << c.password << " host=" << c.host << " hostname=" << c.hostname
            << " port=" << c.port << " pathname=" << c.pathname << " search=" << c.search
            << " hash=" << c.hash;
}

Components components_of(const Url& url) {
  Components c;
  c.href = url.href();
  c.protocol = std::string(url.scheme()) + ":";
  c.username = url.username();
  c.password = url.password();
  c.hostname = url.host().value_or("");
  c.port = url.port() ? std::to_string(*url.port()) : "";
  c.host = c.hostname + (c.port.empty() ? "" : ":" + c.port);
  c.pathname = url.path();
  c.search = url.query() && !url.query()->empty() ? "?" + std::string(*url.query()) : "";
  c.hash = url.fragment() && !url.fragment()->empty() ? "#" + std::string(*url.fragment()) : "";
  return c;
}

Components expected_of(const json& entry) {
  Components c;
  c.href = entry.at("href");
  c.protocol = entry.at("protocol");
  c.username = entry.at("username");
  c.password = entry.at("password");
  c.host = entry.at("host");
  c.hostname = entry.at("hostname");
  c.port = entry.at("port");
  c.pathname = entry.at("pathname");
  c.search = entry.at("search");
  c.hash = entry.at("hash");
  return c;
}

// Compares one table entry with the parser; returns an empty text on agreement.
std::string check_entry(const json& entry) {
  const std::string input = entry.at("input");
  std::optional<Url> base;
  if (entry.contains("base") && !entry.at("base").is_null()) {
    auto parsed_base = Url::parse(entry.at("base").get<std::string>());
    if (!parsed_base) return "base failed to parse: " + parsed_base.error().message();
    base = *parsed_base;
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (entry.value("failure", false)) {
    if (url) return "expected failure, got " + url->href();
    return {};
  }
  if (!url) return "unexpected failure: " + url.error().message();
  Components got = components_of(*url);
  Components want = expected_of(entry);
  if (got == want) return {};
  std::ostringstream os;
  os << "\n  got:  " << got << "\n  want: " << want;
  return os.str();
}

bool in_required_set(const json& entry) {
  if (entry.contains("base") && !entry.at("base").is_null()) return false;
  if (entry.value("failure", false)) {
    return starts_with_http(preprocessed(entry.at("input").get<std::string>()));
  }
  return starts_with_http(entry.at("href").get<std::string>());
}

// Runs every table entry of one side of in_required_set through the parser;
// each must agree. Returns how many were checked.
int expect_agreement(bool required) {
  json table = load_table();
  EXPECT_TRUE(table.is_array());
  int checked = 0;
  for (const auto& entry : table) {
    if (!entry.is_object() || in_required_set(entry) != required) continue;
    ++checked;
    const std::string input = entry.at("input");
    std::string problem = check_entry(entry);
    EXPECT_TRUE(problem.empty()) << "input: \"" << input << "\" " << problem;
  }
  return checked;
}

TEST(UrlConformance, HttpAndHttpsWithoutBase) {
  EXPECT_GT(expect_agreement(true), 250);
}

// Cases with a base and other schemes: the parser agrees with these too, and
// a change that breaks one of them fails here.
TEST(UrlConformance, EverythingElse) {
  EXPECT_GT(expect_agreement(false), 550);
}

TEST(Url, ComponentsOfASpecialUrl) {
  auto url = Url::parse("  HTTPS://User:Pa%20ss@EXAMPLE.com:443/a/../b c?q='1#f g\n");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@example.com/b%20c?q=%271#f%20g");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%20ss");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->path(), "/b%20c");
  EXPECT_EQ(url->query(), "q=%271");
  EXPECT_EQ(url->fragment(), "f%20g");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->origin(), "https://example.com");

  auto v6 = Url::parse("http://[0:0::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->port(), 8080);
  EXPECT_EQ(v6->href(), "http://[::1]:8080/");
  EXPECT_EQ(v6->origin(), "http://[::1]:8080");

  auto v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host(), "127.0.0.1");
}

// Links with other schemes parse, so that callers can reject them by scheme.
TEST(Url, NonSpecialSchemesParse) {
  auto mail = Url::parse("MAILTO:x@y");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme(), "mailto");
  EXPECT_EQ(mail->host(), std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->is_special());
  EXPECT_EQ(mail->port_or_default(), std::nullopt);
  EXPECT_EQ(mail->origin(), "null");

  auto foo = Url::parse("foo://Bar/baz");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->host(), "Bar");
  EXPECT_EQ(foo->path(), "/baz");
}

TEST(Url, JoinResolvesAgainstTheBase) {
  auto base = Url::parse("http://a.test/dir/page?x#frag");
  ASSERT_TRUE(base);
  struct Case {
    const char* relative;
    const char* href;
  };
  for (const auto& c :
       {Case{"../other#y", "http://a.test/other#y"}, Case{"//b.test/p", "http://b.test/p"},
        Case{"?z", "http://a.test/dir/page?z"}, Case{"", "http://a.test/dir/page?x"},
        Case{"https:rel", "https://rel/"}, Case{"http:rel", "http://a.test/dir/rel"}}) {
    auto url = base->join(c.relative);
    ASSERT_TRUE(url) << c.relative;
    EXPECT_EQ(url->href(), c.href) << c.relative;
  }
}

TEST(Url, SetQueryEncodesAndReplaces) {
  auto url = Url::parse("http://a.test/p?old#f");
  ASSERT_TRUE(url);
  url->set_query("a=1&b= 2'<");
  EXPECT_EQ(url->href(), "http://a.test/p?a=1&b=%202%27%3C#f");
  EXPECT_EQ(url->query(), "a=1&b=%202%27%3C");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "http://a.test/p#f");
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "http://a.test/p");
  url->set_query("");
  EXPECT_EQ(url->href(), "http://a.test/p?");
}

TEST(Url, InternationalDomains) {
  struct Case {
    const char* input;
    const char* host;
  };
  for (const auto& c :
       {Case{"http://B\xC3\xBC"
             "cher.example/",
             "xn--bcher-kva.example"},
        Case{"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},
        Case{"http://\xC3\xBC\xE3\x80\x82"
             "com/",
             "xn--tda.com"},
        // ASCII labels keep to the URL standard's rules (no hyphen or
        // length checks) even next to an international one.
        Case{"http://ab--c.-x-.\xC3\xBC/", "ab--c.-x-.xn--tda"},
        Case{
            "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.\xC3\xBC/",
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.xn--tda"},
        // Symbols and emoji: refused by IDNA2008, valid under UTS #46 as
        // browsers apply it.
        Case{"https://%e2%98%83", "xn--n3h"},
        Case{"http://\xE2\x98\x83.example/", "xn--n3h.example"},
        Case{"http://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la"},
        Case{"http://I\xE2\x99\xA5NY.example/", "xn--iny-zx5a.example"}}) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->host(), c.host) << c.input;
  }
}

TEST(Url, ErrorTexts) {
  struct Case {
    const char* input;
    const char* message;
  };
  for (const auto& c : {Case{"http://user:pass@/", "empty host"}, Case{"https://", "empty host"},
                        Case{"http://:80/", "empty host"},
                        Case{"http://xn--a/", "invalid international domain name"},
                        Case{"http://example.com:65536/", "invalid port number"},
                        Case{"http://example.com:8a/", "invalid port number"},
                        Case{"http://1.2.3.256/", "invalid IPv4 address"},
                        Case{"http://0x100000000/", "invalid IPv4 address"},
                        Case{"http://[1::2::3]/", "invalid IPv6 address"},
                        Case{"http://[::1/", "invalid IPv6 address"},
                        Case{"http://exa mple.com/", "invalid domain character"},
                        Case{"http://a%25b/", "invalid domain character"},
                        Case{"foo://a<b/", "invalid domain character"},
                        Case{"www.example.com/video", "relative URL without a base"},
                        Case{"", "relative URL without a base"}}) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message(), c.message) << c.input;
  }
  EXPECT_EQ(UrlParseError{UrlError::Overflow}.message(), "URLs more than 4 GB are not supported");
}

TEST(FormUrlencode, EncodesBytes) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  for (const auto& c : {Case{"", ""}, Case{"AZaz09*-._", "AZaz09*-._"},
                        Case{"my video (1).mp4", "my+video+%281%29.mp4"}, Case{"~", "%7E"},
                        Case{"caf\xC3\xA9", "caf%C3%A9"},
                        Case{"a&b=c/d?e#f+g%!'", "a%26b%3Dc%2Fd%3Fe%23f%2Bg%25%21%27"},
                        Case{std::string_view("\0\n", 2), "%00%0A"}}) {
    EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
  }
  EXPECT_EQ(form_urlencoded_pairs({{"url", "https://x.test/a b?c=d~"}, {"filename", ""}}),
            "url=https%3A%2F%2Fx.test%2Fa+b%3Fc%3Dd%7E&filename=");
  EXPECT_EQ(form_urlencoded_pairs({}), "");
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : {Case{"a%20b", "a b"}, Case{"%2f%2F", "//"}, Case{"%", "%"},
                        Case{"%4", "%4"}, Case{"a%4g", "a%4g"}, Case{"%%41", "%A"},
                        Case{"%C3%A9", "\xC3\xA9"}, Case{"%FF%00", std::string_view("\xFF\0", 2)},
                        Case{"\xC3\xA9%41",
                             "\xC3\xA9"
                             "A"}}) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  }
}

TEST(WithoutCredentials, DropsUserInfoFromEveryAddressInAText) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  for (const auto& c : {
           Case{"", ""},
           Case{"no address here, a@b", "no address here, a@b"},
           Case{"http://h.test/a@b?c@d#e@f", "http://h.test/a@b?c@d#e@f"},
           Case{"for url (http://user:secret@h.test/f)", "for url (http://h.test/f)"},
           Case{"https://user@h.test:8080", "https://h.test:8080"},
           Case{"x://:pw@h", "x://h"},
           // A raw '@' in the password: the user-info ends at the last '@'.
           Case{"http://u:p@ss@h.test/", "http://h.test/"},
           Case{"\"https://u:p@a.test/x\" then ftp://v:q@b.test and http://c.test/",
                "\"https://a.test/x\" then ftp://b.test and http://c.test/"},
           Case{"http://u:p@h\\a", "http://h\\a"},
           Case{"ends with ://", "ends with ://"},
           // The parser keeps quotes and brackets in the user-info, so they
           // do not end it here either.
           Case{"http://user:se'cret@host/x", "http://host/x"},
           Case{"failed: 'http://u:it's@h.test'", "failed: 'http://h.test'"},
           Case{"http://us\"er:p<w>`d@h.test/", "http://h.test/"},
           Case{"(http://u:p)@h.test)", "(http://h.test)"},
           // A scheme begins a word, also after a ':' or a line break.
           Case{"Windows:http://u:p@h.test", "Windows:http://h.test"},
           Case{"URL\nhttp:u:p@h.test", "URL\nhttp:h.test"},
           Case{"sftp://me:pw@host", "sftp://host"},
       }) {
    EXPECT_EQ(without_credentials(c.text), c.shown) << c.text;
  }
}

// Each way of writing an address that the parser reads with a user-info: the
// parser's own reading says what the user-info is, and the cleaned text
// keeps everything else, alone, quoted and inside a sentence.
TEST(WithoutCredentials, FindsEveryFormTheParserReadsWithAUserInfo) {
  struct Form {
    std::string text;
    std::string shown;
  };
  const std::vector<Form> forms = {
      {"http://user:pw@host.test/x", "http://host.test/x"},
      {"http:/user:pw@host.test/x", "http:/host.test/x"},
      {"http:user:pw@host.test/x", "http:host.test/x"},
      {"http:\\\\user:pw@host.test/x", "http:\\\\host.test/x"},
      {"http:/\\user:pw@host.test/x", "http:/\\host.test/x"},
      {"https:///user:pw@host.test/x", "https:///host.test/x"},
      {"https:\\/\\/user:pw@host.test/x", "https:\\/\\/host.test/x"},
      {"HTTP://user:pw@host.test/x", "HTTP://host.test/x"},
      {"hTtPs:user:pw@host.test", "hTtPs:host.test"},
      // The parser drops tabs and line breaks wherever they stand.
      {"http://us\ter:pw@host.test/x", "http://host.test/x"},
      {"http://user:p\nw@host.test/x", "http://host.test/x"},
      {"http://user:pw\r\n@host.test/x", "http://host.test/x"},
      {"ht\ttp://user:pw@host.test/x", "ht\ttp://host.test/x"},
      {"http:\n//user:pw@host.test/x", "http:\n//host.test/x"},
      {"http://user:pw@\thost.test/x", "http://\thost.test/x"},
      // It keeps blanks, controls and quotes in a user-info (escaped).
      {"http://user:p w@host.test/x", "http://host.test/x"},
      {"http://us er:p w d@host.test", "http://host.test"},
      {std::string("http://user:p\0w@host.test/x", 27), "http://host.test/x"},
      {"http://user:p\x01w\x7f@host.test/x", "http://host.test/x"},
      {"http://user:\"p'w`@host.test/x", "http://host.test/x"},
      {"http://user:p\xC3\xA4ss@host.test/x", "http://host.test/x"},
      // The user-info ends at the last '@' of the authority.
      {"http://user:p@ss@host.test/x", "http://host.test/x"},
      {"http://user@host.test?q#f", "http://host.test?q#f"},
      {"http://:pw@host.test#f", "http://host.test#f"},
      {"https://user:pw@[::1]:8080/x", "https://[::1]:8080/x"},
      {"http:user:pw@host.test:8080", "http:host.test:8080"},
      {"http://user:pw@127.0.0.1/x", "http://127.0.0.1/x"},
      // Any other scheme has its authority after "//" alone, and keeps a
      // '\\' in the user-info.
      {"rtmp://user:s3c\\ret@h.test/live", "rtmp://h.test/live"},
      {"RTMP://us\\er:pw\\@h.test?x\\y", "RTMP://h.test?x\\y"},
      {"news://u:p@h.test/x", "news://h.test/x"},
      {"sftp://me:pw@host.test", "sftp://host.test"},
      {"x-y.z+1://u:p@host.test?q", "x-y.z+1://host.test?q"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(testing::PrintToString(form.text));
    auto read = Url::parse(form.text);
    ASSERT_TRUE(read);
    ASSERT_FALSE(read->username().empty() && read->password().empty());

    EXPECT_EQ(without_credentials(form.text), form.shown);
    for (const auto& [before, after] : {std::pair<std::string, std::string>{"'", "'"},
                                        {"cannot open ", ": 404 Not Found"},
                                        {"for url (", ")"},
                                        {"a@b: ", "\n[http @ 0x5] next line"}}) {
      EXPECT_EQ(without_credentials(before + form.text + after), before + form.shown + after);
    }
    auto cleaned = Url::parse(form.shown);
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->username(), "");
    EXPECT_EQ(cleaned->password(), "");
    EXPECT_EQ(cleaned->host(), read->host());
    EXPECT_EQ(cleaned->port(), read->port());
    EXPECT_EQ(cleaned->path(), read->path());
    EXPECT_EQ(cleaned->query(), read->query());
    EXPECT_EQ(cleaned->fragment(), read->fragment());
  }
}

// Text that no address with a user-info reads through stays as it is; where
// the parser would read one across words, the cleaning follows it.
TEST(WithoutCredentials, LeavesOtherTextAlone) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  for (const auto& c : {
           Case{"[http @ 0x55d1] HTTP error 404", "[http @ 0x55d1] HTTP error 404"},
           Case{"http://h.test\n[tcp @ 0x5] Connection refused",
                "http://h.test\n[tcp @ 0x5] Connection refused"},
           Case{"at 12:30 mail a@b.test", "at 12:30 mail a@b.test"},
           Case{"mailto:me@example.test", "mailto:me@example.test"},
           Case{"Error:me@example.test", "Error:me@example.test"},
           Case{"http://user@/x", "http://user@/x"},
           Case{"http://u:p@:80/x", "http://u:p@:80/x"},
           Case{"http://u:p@ h.test", "http://u:p@ h.test"},
           Case{"http:", "http:"},
           Case{"x:/u:p@h", "x:/u:p@h"},
           // A word that ends in a special scheme is read as one: the parser
           // reads "ws: write to admin@example.com" with a user name.
           Case{"news: write to admin@example.com", "news:example.com"},
           Case{"views: a@b", "views:b"},
           Case{"Rows: x@y", "Rows:y"},
           Case{"Windows: u@h", "Windows:h"},
           Case{"sftp: me@host", "sftp:host"},
           Case{"Nows:\\\\u@h.test", "Nows:\\\\h.test"},
           Case{"1http:u:p@h.test", "1http:h.test"},
           Case{"e.ws:me@h.test", "e.ws:h.test"},
           // "http://h.test, user@example.test" reads as the user-info
           // "h.test, user" at the host example.test.
           Case{"see http://h.test, user@example.test", "see http://example.test"},
       }) {
    EXPECT_EQ(without_credentials(c.text), c.shown) << c.text;
  }
}

// Each byte of a text is looked at a bounded number of times: 8 MiB of
// addresses, which a search from each of them to the end of the text takes
// a minute and more over, are cleaned in a fraction of a second (a few under
// a sanitizer); the bound leaves room for a busy machine.
TEST(WithoutCredentials, CleansALongTextInOnePass) {
  std::string text = "rtmp://u:s3c\\ret@h.test/live http:\\\\u:p@h.test ";
  std::string shown = "rtmp://h.test/live http:\\\\h.test ";
  const std::string_view plain = "GET http://h.test/a?b#c rtmp://h.test/x news: sftp:x ";
  while (text.size() < (8u << 20)) {
    text += plain;
    shown += plain;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string cleaned = without_credentials(text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(cleaned == shown);
}

// Wherever the parser finds a user name or password, the cleaned address
// has neither: over every address of the conformance table, as parsed and
// as serialised, and in a text that quotes it.
TEST(WithoutCredentials, AgreesWithTheParserOnTheTable) {
  int with_credentials = 0;
  for (const auto& entry : load_table()) {
    if (!entry.is_object() || entry.value("failure", false)) continue;
    auto url = Url::parse(entry.at("href").get<std::string>());
    if (!url || (url->username().empty() && url->password().empty())) continue;
    ++with_credentials;
    for (const std::string& text : {url->href(), "'" + url->href() + "'"}) {
      std::string cleaned = without_credentials(text);
      if (cleaned.starts_with('\'')) cleaned = cleaned.substr(1, cleaned.size() - 2);
      auto again = Url::parse(cleaned);
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(again->username(), "") << text;
      EXPECT_EQ(again->password(), "") << text;
    }
  }
  EXPECT_GT(with_credentials, 20);
}

}  // namespace
}  // namespace qmv
