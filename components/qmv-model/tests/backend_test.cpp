/*
 * Tests reading and writing of the backend records Info, Resolved, Live and ResolveRequest, and
 * the cutting of values quoted in error texts. Each record reads from an object keyed by name or
 * from an array in field order. The failure tables check only that the error text contains given
 * words, not its full wording. The last tests show that a huge value inside a failing document
 * still yields a short message.
 */
#include "qmv/model/backend.hpp"
#include "qmv/model/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmv {
namespace {

// nlohmann's parse throws on malformed text, so every input here must be valid JSON; only the
// record readers are expected to fail.
AnswerJson parse(std::string_view text) {
  return AnswerJson::parse(text);
}

// A reading that must fail, and words its error text must contain.
struct FailCase {
  std::string json;
  // Each entry is a substring that the message must contain. An empty list checks only that the
  // read failed.
  std::vector<std::string> names;
};

// ASSERT_FALSE inside a helper returns from the helper only. After an unexpected success, the
// calling loop still moves on to the next case.
template <class R>
void expect_fails(const ReadResult<R>& r, const FailCase& c) {
  ASSERT_FALSE(r.has_value()) << c.json;
  for (const auto& n : c.names)
    EXPECT_NE(r.error().message().find(n), std::string::npos)
        << c.json << " -> " << r.error().message();
}

TEST(InfoRecord, ReadsObjectAndArrayForms) {
  // title and platform alone are enough. The other optionals come back empty and is_live comes
  // back false.
  auto minimal = Info::deserialize(parse(R"({"title":"T","platform":"yt"})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (Info{"T", std::nullopt, std::nullopt, "yt", false}));

  // Unknown members are skipped whatever they hold; "isLive" belongs to Live only.
  auto extra = Info::deserialize(parse(
      R"({"x":{"deep":[1,null]},"title":"T","isLive":true,"author":"A","thumbnail":"","platform":"p","is_live":true})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (Info{"T", "A", "", "p", true}));

  // With only "isLive" present, is_live stays false, so the camelCase key is not read for Info.
  auto isLiveOnly = Info::deserialize(parse(R"({"title":"T","platform":"p","isLive":true})"));
  ASSERT_TRUE(isLiveOnly.has_value());
  EXPECT_FALSE(isLiveOnly->is_live);

  // A four-element array is accepted and leaves is_live at its default of false. The error for a
  // shorter array still names five elements.
  auto four = Info::deserialize(parse(R"(["T",null,null,"p"])"));
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(*four, (Info{"T", std::nullopt, std::nullopt, "p", false}));

  auto five = Info::deserialize(parse(R"(["T","a","th","p",true])"));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(*five, (Info{"T", "a", "th", "p", true}));
}

TEST(InfoRecord, ReadingFailures) {
  // A null is_live is rejected rather than read as false, a null title is rejected rather than
  // read as absent, and a scalar of any type fails with a message naming struct Info.
  const std::vector<FailCase> cases = {
      {R"({"title":"T","platform":"p","is_live":null})", {"null", "boolean"}},
      {R"({"title":"T"})", {"platform"}},
      {R"({"platform":"p"})", {"title"}},
      {R"({"title":5,"platform":"p"})", {"integer", "string"}},
      {R"({"title":null,"platform":"p"})", {"null"}},
      {R"({"title":"T","platform":"p","author":false})", {"boolean"}},
      {R"(["T"])", {"1", "struct Info with 5 elements"}},
      {R"([])", {"0", "struct Info with 5 elements"}},
      {R"(["T",null,null,"p",false,1])", {"fewer elements in array"}},
      {"null", {"null", "struct Info"}},
      {"true", {"struct Info"}},
      {"12", {"struct Info"}},
      {R"("text")", {"struct Info"}},
  };
  for (const auto& c : cases) expect_fails(Info::deserialize(parse(c.json)), c);
}

TEST(InfoRecord, WritesAllKeysInOrder) {
  EXPECT_EQ(to_json_text(Info{"T", std::nullopt, std::nullopt, "p", false}.serialize()),
            R"({"title":"T","author":null,"thumbnail":null,"platform":"p","is_live":false})");
  // Quotes and newlines in a title are escaped, while a two-byte UTF-8 character passes through
  // unchanged.
  EXPECT_EQ(
      to_json_text(Info{"Q\"\n\xC3\xA9", "a", "", "p", true}.serialize()),
      "{\"title\":\"Q\\\"\\n\xC3\xA9\",\"author\":\"a\",\"thumbnail\":\"\",\"platform\":\"p\","
      "\"is_live\":true}");
  // A text that is not valid UTF-8 is still written, never an exception.
  EXPECT_EQ(to_json_text(Info{"a\xFF", std::nullopt, std::nullopt, "p", false}.serialize()),
            "{\"title\":\"a\xEF\xBF\xBD\",\"author\":null,\"thumbnail\":null,\"platform\":\"p\","
            "\"is_live\":false}");
}

TEST(ResolvedRecord, ReadsMembersAndNulls) {
  auto full = Resolved::deserialize(parse(R"({
    "url":"https://m/v.mp4","direct":true,"backupUrls":["b1","b2"],"audioUrl":"https://m/a.m4a",
    "headers":{"Referer":"r","User-Agent":"u"},"audioHeaders":{"Cookie":"c"},
    "sourceUrl":"https://page","ext":"mp4"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->url, "https://m/v.mp4");
  EXPECT_TRUE(full->direct);
  EXPECT_EQ(full->backupUrls, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(full->audioUrl, "https://m/a.m4a");
  EXPECT_EQ(full->headers, (HeaderMap{{"Referer", "r"}, {"User-Agent", "u"}}));
  EXPECT_EQ(full->audioHeaders, (HeaderMap{{"Cookie", "c"}}));
  EXPECT_EQ(full->sourceUrl, "https://page");
  EXPECT_EQ(full->ext, "mp4");

  // Null members and members left out both come back empty.
  auto nulls = Resolved::deserialize(
      parse(R"({"url":"u","direct":false,"backupUrls":null,"headers":null,"ext":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (Resolved{.url = "u",
                              .direct = false,
                              .backupUrls = {},
                              .audioUrl = {},
                              .headers = {},
                              .audioHeaders = {},
                              .sourceUrl = {},
                              .ext = {}}));

  // An empty array or object reads as a present but empty value, unlike the audioHeaders that were
  // left out.
  auto array = Resolved::deserialize(parse(R"(["u",true,[],null,{}])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->backupUrls, std::vector<std::string>{});
  EXPECT_EQ(array->headers, HeaderMap{});
  EXPECT_FALSE(array->audioHeaders.has_value());
}

TEST(ResolvedRecord, ReadingFailures) {
  // Elements inside lists and maps are type-checked too. A null inside backupUrls fails, and so
  // does a number as a header value.
  const std::vector<FailCase> cases = {
      {R"({"url":"u","direct":true,"headers":{"Referer":5}})", {"integer"}},
      {R"({"url":"u","direct":true,"backupUrls":["a",null]})", {"null"}},
      {R"({"url":"u","direct":true,"backupUrls":"a"})", {"string"}},
      {R"({"url":"u"})", {"direct"}},
      {R"({"url":"u","direct":"yes"})", {"string"}},
      {R"(["u"])", {"1", "struct Resolved with 8 elements"}},
      {R"(["u",true,null,null,null,null,null,null,null])", {"fewer elements in array"}},
      {"null", {"struct Resolved"}},
  };
  for (const auto& c : cases) expect_fails(Resolved::deserialize(parse(c.json)), c);
}

TEST(LiveRecord, ReadsBothLiveKeysAndStreams) {
  // Only the live flag is needed. It is accepted as "isLive" here and as "is_live" below.
  auto bare = Live::deserialize(parse(R"({"isLive":true})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, (Live{true, std::nullopt, std::nullopt, std::nullopt, {}}));

  auto full = Live::deserialize(parse(R"({
    "is_live":true,"title":"t","nickname":"n","quality":"hd","streams":[
      {"url":"https://s/1.flv","type":"flv","headers":{"Referer":"r","Origin":"o","Cookie":"c","cookie":"l"}},
      {"url":"https://s/2.m3u8","type":{"hls":null}},
      ["https://s/3.m3u8","hls"]]})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->title, "t");
  EXPECT_EQ(full->nickname, "n");
  EXPECT_EQ(full->quality, "hd");
  ASSERT_EQ(full->streams.size(), 3u);
  EXPECT_EQ(full->streams[0].type, StreamKind::flv);
  std::vector<std::string> order;
  // Headers come back sorted by byte order, capitals first, so "Cookie" and "cookie" stay as two
  // separate entries.
  for (const auto& [name, value] : full->streams[0].headers) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Cookie", "Origin", "Referer", "cookie"}));
  // A stream type may also be an object with the variant name as its single key and a null value.
  EXPECT_EQ(full->streams[1], (Stream{"https://s/2.m3u8", StreamKind::hls, {}}));
  EXPECT_EQ(full->streams[2], (Stream{"https://s/3.m3u8", StreamKind::hls, {}}));

  // The array form reads is_live, then title, then nickname, so "n" lands in nickname.
  auto array = Live::deserialize(parse(R"([false,null,"n"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (Live{false, std::nullopt, "n", std::nullopt, {}}));
}

TEST(LiveRecord, ReadingFailures) {
  // Giving the flag under both spellings fails as a duplicate of is_live, whichever spelling comes
  // first. Stream types must match exactly, so "FLV" fails with a message listing flv and hls.
  const std::vector<FailCase> cases = {
      {R"({"is_live":true,"isLive":true})", {"duplicate", "is_live"}},
      {R"({"isLive":false,"is_live":false})", {"duplicate", "is_live"}},
      {R"({"is_live":true,"streams":null})", {"null"}},
      {R"({"title":"t"})", {"missing", "is_live"}},
      {R"({"is_live":true,"streams":[{"url":"u","type":"FLV"}]})", {"FLV", "flv", "hls"}},
      {R"({"is_live":true,"streams":[{"url":"u","type":"dash"}]})", {"dash", "flv", "hls"}},
      {R"({"is_live":true,"streams":[{"url":"u","type":{"hls":1}}]})", {"integer"}},
      {R"({"is_live":true,"streams":[{"url":"u","type":{"hls":null,"flv":null}}]})",
       {"StreamKind"}},
      {R"({"is_live":true,"streams":[{"url":"u","type":null}]})", {"null"}},
      {R"({"is_live":true,"streams":[{"url":"u"}]})", {"type"}},
      {R"({"is_live":true,"streams":[{"url":"u","type":"hls","headers":null}]})", {"null"}},
      {R"({"is_live":true,"streams":[["u"]]})", {"struct Stream with 3 elements"}},
      {R"({"is_live":true,"streams":[5]})", {"struct Stream"}},
      {R"([])", {"struct Live with 5 elements"}},
      {"null", {"struct Live"}},
  };
  for (const auto& c : cases) expect_fails(Live::deserialize(parse(c.json)), c);
}

// Values quoted in error texts are cut, never in the middle of a character,
// and lose a link's password before: a cut inside a user-info would keep the
// password's start where no '@' shows it any more.
TEST(RecordErrors, QuotedValuesAreCutWithAMarker) {
  const std::string e_acute = "\xC3\xA9";
  const std::string pad(json_read::kMaxQuoted - 12, 'a');
  struct Case {
    std::string value;
    std::string quoted;
  };
  // A text of exactly kMaxQuoted bytes is kept whole, while one byte more is cut to kMaxQuoted
  // plus the marker. In the e_acute case, kMaxQuoted - 1 letters put the two-byte character across
  // the limit, so the whole character is dropped. In the rtmp case, the user info is removed
  // entirely, leaving no part of the password.
  const Case cases[] = {
      {"", ""},
      {std::string(json_read::kMaxQuoted, 'a'), std::string(json_read::kMaxQuoted, 'a')},
      {std::string(json_read::kMaxQuoted + 1, 'a'),
       std::string(json_read::kMaxQuoted, 'a') + "\u2026"},
      {std::string(json_read::kMaxQuoted - 1, 'a') + e_acute + "z",
       std::string(json_read::kMaxQuoted - 1, 'a') + "\u2026"},
      {"rtmp://user:" + std::string(json_read::kMaxQuoted, 'p') + "@h.test/live",
       "rtmp://h.test/live"},
      // Cut first, the text would end in " http://:s3c".
      {pad + " http://:s3cret@h.test/" + std::string(100, 'b'), pad + " http://h.te\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_read::quoted(c.value, '"'), c.quoted) << c.value.size();
  }

  // Even with a 1 MiB stream type in the input, the message stays below twice kMaxQuoted, because
  // the quoted value is bounded whatever the input size.
  const std::string kind(1u << 20, 'k');
  auto live = Live::deserialize(
      parse(R"({"is_live":true,"streams":[{"url":"u","type":")" + kind + R"("}]})"));
  ASSERT_FALSE(live.has_value());
  EXPECT_LT(live.error().message().size(), 2 * json_read::kMaxQuoted);
}

TEST(ResolveRequestRecord, WritesFourKeysInOrder) {
  // Keys follow serialize's order, with "audioFormat" in camelCase. A default request still writes
  // all four keys, as empty strings.
  ResolveRequest request{"https://x/v?a=1", "auto", "1080", "best"};
  EXPECT_EQ(to_json_text(request.serialize()),
            R"({"url":"https://x/v?a=1","mode":"auto","quality":"1080","audioFormat":"best"})");
  EXPECT_EQ(to_json_text(ResolveRequest{}.serialize()),
            R"({"url":"","mode":"","quality":"","audioFormat":""})");
}

}  // namespace
}  // namespace qmv
