/*
 * Unit tests of the HTTP helpers behind fetch. They cover cleaning and checking a job's request
 * headers, parsing links, vetting response headers and validators, and parsing Content-Range and
 * Content-Length. They also cover deciding whether stored partial-file metadata allows a resume,
 * sniffing the start of a body and forming error text. Most tests are tables: each row feeds one
 * call, and the check compares either the returned value or the exact error string, so wording
 * changes in those helpers break them on purpose.
 */
#include "qmv/fetch/http.hpp"

#include <gtest/gtest.h>

#include "qmv/core/text.hpp"

namespace qmv::fetch {
namespace {

using http::Headers;

TEST(BuildRequestHeaders, NormalisesTheJobsHeaders) {
  // Range and If-Range from the job are dropped, and Accept-Encoding is replaced with identity.
  // Names come out lowercased, and a UTF-8 value containing a tab passes unchanged.
  auto h = build_request_headers({{"Referer", "https://site.test/"},
                                  {"User-Agent", "UA/1"},
                                  {"user-agent", "UA/2"},
                                  {"Range", "bytes=5-"},
                                  {"if-range", "\"x\""},
                                  {"Accept-Encoding", "gzip"},
                                  {"X-Utf8", "caf\xc3\xa9\tok"}});
  ASSERT_TRUE(h);
  // std::map orders "User-Agent" before "user-agent": the later entry wins.
  EXPECT_EQ(h->get_all("user-agent"), std::vector<std::string_view>{"UA/2"});
  EXPECT_EQ(h->get("referer"), "https://site.test/");
  EXPECT_FALSE(h->contains("range"));
  EXPECT_FALSE(h->contains("if-range"));
  EXPECT_EQ(h->get_all("accept-encoding"), std::vector<std::string_view>{"identity"});
  EXPECT_EQ(h->get("x-utf8"), "caf\xc3\xa9\tok");
  for (const auto& f : *h) EXPECT_EQ(f.name, to_lower_ascii(f.name));

  // With no job headers at all, the result still holds exactly one field, Accept-Encoding:
  // identity. Lookups ignore name case.
  auto empty = build_request_headers({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->get("Accept-Encoding"), "identity");
}

TEST(BuildRequestHeaders, RefusesBadNamesAndValues) {
  struct Case {
    std::string name;
    std::string value;
  };
  // Values with CR, LF, NUL, DEL or other control bytes are refused; the tab above is the allowed
  // exception. Names must be non-empty tokens, so spaces, colons, non-ASCII, parentheses and
  // quotes fail.
  const Case cases[] = {
      {"X-Bad", "a\nb"},  {"X-Bad", "a\rb"}, {"X-Bad", std::string("a\0b", 3)},
      {"X-Bad", "a\x7f"}, {"X-Bad", "\x1f"}, {"", "v"},
      {"Bad Name", "v"},  {"Bad:Name", "v"}, {"B\u00e4d", "v"},
      {"Bad(Name)", "v"}, {"Bad\"", "v"},
  };
  for (const auto& c : cases) {
    // A valid field comes first, to show that one bad field fails the whole set. The message names
    // the bad header as given.
    auto h = build_request_headers({{"Accept", "*/*"}, {c.name, c.value}});
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), "invalid request: bad header " + c.name);
  }
  // Every token punctuation mark is allowed.
  EXPECT_TRUE(build_request_headers({{"!#$%&'*+-.^_`|~09azAZ", "v"}}));
}

TEST(ParseLink, AcceptsOnlyHttpAndHttps) {
  // Surrounding whitespace is trimmed, scheme and host are lowercased, and the space in the path
  // is percent-encoded. An empty path becomes "/".
  auto l = parse_link("  HTTP://Example.TEST/a b?q=1\t ");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->href(), "http://example.test/a%20b?q=1");
  ASSERT_TRUE(parse_link("https://x.test"));
  EXPECT_EQ(parse_link("https://x.test")->href(), "https://x.test/");
  // Only http and https are accepted. A schemeless text, an empty string and a link with no host
  // all fail too.
  for (const char* bad : {"ftp://x.test/a", "file:///etc/passwd", "x.test/a", "", "http://",
                          "javascript:alert(1)", "data:text/plain,x"})
    EXPECT_FALSE(parse_link(bad)) << bad;
}

TEST(CheckMediaHeaders, Table) {
  struct Case {
    Headers headers;
    std::optional<std::string> rejection;
  };
  // Only identity, in any case and untrimmed, passes Content-Encoding. A non-text value counts as
  // absent, and only the first of repeated fields is read. HTML, XHTML and JSON types are refused,
  // reporting the trimmed bare type in its original case; other types, text/plain included, pass.
  // Encoding is checked before type.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Content-Encoding", "identity"}}, std::nullopt},
      {{{"Content-Encoding", "IDENTITY"}}, std::nullopt},
      {{{"Content-Encoding", "gzip"}}, "unexpected encoding gzip"},
      {{{"Content-Encoding", "identity, gzip"}}, "unexpected encoding identity, gzip"},
      {{{"Content-Encoding", " identity"}}, "unexpected encoding  identity"},
      {{{"Content-Encoding", ""}}, "unexpected encoding "},
      {{{"Content-Encoding", "gz\xffip"}}, std::nullopt},  // not text: as if absent
      {{{"Content-Encoding", "identity"}, {"Content-Encoding", "br"}}, std::nullopt},
      {{{"Content-Type", "Text/HTML; charset=utf-8"}}, "not media: Text/HTML"},
      {{{"Content-Type", " application/xhtml+xml "}}, "not media: application/xhtml+xml"},
      {{{"Content-Type", "application/JSON;x"}}, "not media: application/JSON"},
      {{{"Content-Type", "application/octet-stream"}}, std::nullopt},
      {{{"Content-Type", "video/mp4"}}, std::nullopt},
      {{{"Content-Type", "text/plain"}}, std::nullopt},
      {{{"Content-Type", "text/html\x80"}}, std::nullopt},
      {{{"Content-Type", "video/mp4"}, {"Content-Type", "text/html"}}, std::nullopt},
      {{{"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}}, "unexpected encoding gzip"},
  };
  for (const auto& c : cases) {
    auto r = check_media_headers(c.headers);
    if (c.rejection) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.rejection);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(ReadValidator, Table) {
  const char* lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    Headers headers;
    std::optional<std::string> want;
  };
  // A strong ETag wins. A weak one, marked only by uppercase W/, falls back to Last-Modified, and
  // lowercase w/ counts as strong. An empty ETag is kept as "", while a non-text one falls back.
  // The first of repeated fields wins regardless of name case.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"ETag", "\"abc\""}, {"Last-Modified", lm}}, "\"abc\""},
      {{{"ETag", "W/\"abc\""}, {"Last-Modified", lm}}, lm},
      {{{"ETag", "W/\"abc\""}}, std::nullopt},
      {{{"ETag", "w/\"abc\""}}, "w/\"abc\""},
      {{{"ETag", ""}, {"Last-Modified", lm}}, ""},
      {{{"ETag", "\"\xff\""}, {"Last-Modified", lm}}, lm},
      {{{"Last-Modified", ""}}, ""},
      {{{"Last-Modified", "\x01"}}, std::nullopt},
      {{{"etag", "\"one\""}, {"ETag", "\"two\""}}, "\"one\""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_validator(c.headers), c.want);
}

TEST(ContentRange, Table) {
  struct Case {
    const char* value;
    std::optional<ContentRange> parsed;
    bool accepted;
  };
  // The largest 64-bit value: one more overflows, and the total then becomes unknown.
  constexpr auto kMax = 18446744073709551615u;
  // Parsing is lenient past the start: the end is not checked, spaces and "+" are allowed, and a
  // non-numeric or overflowing total becomes unknown. The start itself must parse.
  // content_range_error then rejects any total at or below the start.
  const Case cases[] = {
      {"bytes 100-199/1000", ContentRange{100, 1000}, true},
      {"bytes 100-199/*", ContentRange{100, std::nullopt}, true},
      {"bytes 100-abc/1000", ContentRange{100, 1000}, true},
      {"bytes  +100 -199/ 1000 ", ContentRange{100, 1000}, true},
      {"bytes 0-0/1", ContentRange{0, 1}, true},
      {"bytes 999-999/1000", ContentRange{999, 1000}, true},
      {"bytes 0-1/18446744073709551615", ContentRange{0, kMax}, true},
      {"bytes 5-9/x", ContentRange{5, std::nullopt}, true},
      {"bytes 5-9/18446744073709551616", ContentRange{5, std::nullopt}, true},
      // A total at or below the start names no byte at the start.
      {"bytes 999-1000/10", ContentRange{999, 10}, false},
      {"bytes 10-10/10", ContentRange{10, 10}, false},
      {"bytes 0-0/0", ContentRange{0, 0}, false},
      {"bytes */1000", std::nullopt, false},
      {"Bytes 100-199/1000", std::nullopt, false},
      {"bytes=100-199/1000", std::nullopt, false},
      {"bytes 100-199", std::nullopt, false},
      {"bytes 100/1000", std::nullopt, false},
      {"bytes -5-9/10", std::nullopt, false},
      {"bytes 18446744073709551616-/*", std::nullopt, false},
      {"bytes 1\xff-2/3", std::nullopt, false},
      {nullptr, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.add("Content-Range", c.value);
    auto parsed = parse_content_range(h);
    EXPECT_EQ(parsed, c.parsed) << (c.value ? c.value : "(absent)");
    auto checked = content_range_error(parsed);
    EXPECT_EQ(checked.has_value(), c.accepted) << (c.value ? c.value : "(absent)");
    if (checked)
      EXPECT_EQ(*checked, *c.parsed);
    else
      EXPECT_EQ(checked.error(), "bad Content-Range");
  }
}

TEST(ContentLength, Table) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // Strict: decimal digits with at most a leading "+", no whitespace or separators, and no
  // overflow past 64 bits.
  const Case cases[] = {
      {"1000", 1000},
      {"+7", 7},
      {"0", 0},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"-1", std::nullopt},
      {"1,000", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.add("content-length", c.value);
    EXPECT_EQ(parse_content_length(h), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(ResumeOk, Table) {
  using V = std::optional<std::string>;
  using T = std::optional<std::uint64_t>;
  struct Case {
    V stored_validator;
    T stored_total;
    V validator;
    T total;
    bool ok;
  };
  // When both sides carry validators, they must be equal, and totals must also agree if both are
  // known. When either side lacks a validator, both totals must be known and equal.
  const Case cases[] = {
      {"\"a\"", 1000, "\"a\"", 1000, true},
      {"\"a\"", 1000, "\"a\"", std::nullopt, true},
      {"\"a\"", std::nullopt, "\"a\"", 1000, true},
      {"\"a\"", std::nullopt, "\"a\"", std::nullopt, true},
      {"\"a\"", 1000, "\"a\"", 999, false},
      {"\"a\"", 1000, "\"b\"", 1000, false},
      {"\"a\"", std::nullopt, "\"b\"", std::nullopt, false},
      {std::nullopt, 1000, std::nullopt, 1000, true},
      {std::nullopt, 1000, "\"a\"", 1000, true},
      {"\"a\"", 1000, std::nullopt, 1000, true},
      {std::nullopt, 1000, std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, 1000, false},
      {std::nullopt, 1000, std::nullopt, 999, false},
  };
  for (const auto& c : cases) {
    // Fields are link, validator and total; the link plays no part in these cases.
    PartMeta stored{"http://a/", c.stored_validator, c.stored_total};
    EXPECT_EQ(resume_ok(stored, c.validator, c.total), c.ok)
        << c.stored_validator.value_or("-") << " " << c.stored_total.value_or(0) << " "
        << c.validator.value_or("-") << " " << c.total.value_or(0);
  }
}

TEST(SniffBody, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> rejection;
  };
  const std::string page = "not media: page or playlist body";
  // An empty body is refused. A leading BOM, spaces, tabs, CR, LF and form feeds are skipped
  // before a case-insensitive match against HTML starts or #EXTM3U. Shorter prefixes, XML and
  // media magic numbers pass.
  const Case cases[] = {
      {"", "empty body"},
      {"\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html>", page},
      {"<html><body>", page},
      {"\t\r\f <HeAd>", page},
      {"<body onload=x>", page},
      {"#EXTM3U\n#EXT-X-VERSION:3", page},
      {std::string(64, ' '), std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
      {"\x0b<html>", std::nullopt},  // vertical tab is not skipped
      {"<htm", std::nullopt},        // too short for any prefix
      {"<!doctype htm", std::nullopt},
      {"<!doctype xml", std::nullopt},
      {"<?xml version=\"1.0\"?>", std::nullopt},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42",
                   12),
       std::nullopt},
      {"\x1a\x45\xdf\xa3", std::nullopt},
      {"#EXTM3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sniff_body(c.body);
    if (c.rejection) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), *c.rejection);
    } else {
      EXPECT_TRUE(r) << c.body;
    }
  }
}

TEST(HttpErrorText, AppendsTheCause) {
  http::Error e;
  e.stage = http::Stage::request;
  e.url = "http://127.0.0.1:1/x";
  e.detail = "Couldn't connect to server";
  // For the request stage, the URL sits in parentheses and the detail follows a colon.
  EXPECT_EQ(http_error_text(e),
            "error sending request for url (http://127.0.0.1:1/x): Couldn't connect to server");
  e.stage = http::Stage::builder;
  e.url.clear();
  e.detail.clear();
  // The builder stage, with no URL and no detail, gives just its bare text.
  EXPECT_EQ(http_error_text(e), "builder error");
}

}  // namespace
}  // namespace qmv::fetch
