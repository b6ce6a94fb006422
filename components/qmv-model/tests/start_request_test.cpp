/*
 * Checks NewItem reading: required fields only, optionals with nulls and unknown keys, the short
 * and full array forms, and the error phrases for each failure. Also checks the exact texts of the
 * quality and audio format vocabularies.
 */
#include "qmv/model/start_request.hpp"

#include <gtest/gtest.h>

#include "qmv/model/quality.hpp"

namespace {

using Json = qmv::AnswerJson;
using qmv::NewItem;

// On failure it records the error and returns a default NewItem, so the later checks still run
// against something.
NewItem read_ok(const char* text) {
  auto item = NewItem::deserialize(Json::parse(text));
  EXPECT_TRUE(item) << text << ": " << item.error().message();
  return item.value_or(NewItem{});
}

// An unexpected success returns an empty string, which makes each expected-phrase check fail as
// well.
std::string read_error(const char* text) {
  auto item = NewItem::deserialize(Json::parse(text));
  EXPECT_FALSE(item) << text;
  return item ? std::string() : item.error().message();
}

TEST(NewItemRead, ObjectWithRequiredFieldsOnly) {
  // quality is free text for NewItem, so "mp3" is accepted alongside kind audio, and the four
  // optionals stay empty.
  auto item = read_ok(R"({"url":"https://v.test/1","kind":"audio","quality":"mp3"})");
  EXPECT_EQ(item, (NewItem{.url = "https://v.test/1",
                           .kind = qmv::Kind::audio,
                           .quality = "mp3",
                           .title = std::nullopt,
                           .author = std::nullopt,
                           .thumbnail = std::nullopt,
                           .platform = std::nullopt}));
}

TEST(NewItemRead, OptionalsNullsAndExtraKeys) {
  // Key order does not matter, and keys outside the seven fields, such as "status", are ignored. A
  // null title reads as absent, while an empty thumbnail stays a present, empty string.
  auto item = read_ok(R"({"platform":"pf","title":null,"author":"A","thumbnail":"","kind":"live",)"
                      R"("quality":"live","url":"u","status":"done","extra":[1]})");
  EXPECT_EQ(item.kind, qmv::Kind::live);
  EXPECT_EQ(item.title, std::nullopt);
  EXPECT_EQ(item.author, "A");
  EXPECT_EQ(item.thumbnail, "");
  EXPECT_EQ(item.platform, "pf");
}

TEST(NewItemRead, ArrayForm) {
  auto full = read_ok(R"(["u","video","720","T","A","th","pf"])");
  EXPECT_EQ(full, (NewItem{"u", qmv::Kind::video, "720", "T", "A", "th", "pf"}));
  // A four-element array fills title only; the remaining optionals stay empty.
  auto short_form = read_ok(R"(["u","video","720","T"])");
  EXPECT_EQ(short_form.title, "T");
  EXPECT_EQ(short_form.platform, std::nullopt);
  // A null in the array form reads as absent, as it does in the object form.
  EXPECT_EQ(read_ok(R"(["u","video","720",null])").title, std::nullopt);
}

TEST(NewItemRead, Errors) {
  // "LIVE" differs from a valid kind only by case and still fails, with a message listing every
  // kind. A two-element array reports its length and the full count of seven, and eight elements
  // are too many.
  struct Case {
    const char* input;
    std::vector<const char*> mentions;
  } cases[] = {
      {R"({"url":"u","kind":"video"})", {"missing field", "quality"}},
      {R"({"kind":"video","quality":"720"})", {"missing field", "url"}},
      {R"({"url":"u","quality":"720"})", {"missing field", "kind"}},
      {R"({"url":"u","kind":"LIVE","quality":"x"})",
       {"unknown variant", "LIVE", "video", "audio", "live"}},
      {R"({"url":"u","kind":"clip","quality":"x"})", {"unknown variant", "clip"}},
      {R"({"url":5,"kind":"video","quality":"x"})", {"invalid type", "integer"}},
      {R"({"url":"u","kind":"video","quality":"x","title":7})", {"invalid type", "string"}},
      {R"({"url":"u","kind":null,"quality":"x"})", {"invalid type", "null"}},
      {R"(["u","video"])", {"invalid length 2", "struct NewItem with 7 elements"}},
      {R"(["u","video","720","t","a","th","pf","x"])", {"fewer elements in array"}},
      {R"("u")", {"invalid type"}},
  };
  for (const auto& c : cases) {
    auto text = read_error(c.input);
    for (const char* word : c.mentions) {
      EXPECT_NE(text.find(word), std::string::npos) << c.input << " -> " << text;
    }
  }
}

TEST(Vocabularies, ExactTextsOnly) {
  using qmv::AudioFormat;
  using qmv::DownloadQuality;
  // Each name must round-trip in both directions: text to value and value to text.
  for (auto [text, value] : {std::pair{"max", DownloadQuality::max},
                             {"1080", DownloadQuality::p1080},
                             {"720", DownloadQuality::p720},
                             {"480", DownloadQuality::p480},
                             {"360", DownloadQuality::p360}}) {
    EXPECT_EQ(qmv::parse_quality(text), value);
    EXPECT_EQ(qmv::to_text(value), text);
  }
  // Matching is exact. A change of case, a suffix, surrounding spaces, an empty text or an
  // unlisted number all fail, and every failure lists all five names.
  for (const char* bad : {"MAX", "1080p", " 720", "720 ", "", "240"}) {
    auto parsed = qmv::parse_quality(bad);
    ASSERT_FALSE(parsed) << bad;
    for (const char* name : {"unknown variant", "max", "1080", "720", "480", "360"}) {
      EXPECT_NE(parsed.error().message().find(name), std::string::npos) << parsed.error().text;
    }
  }
  for (auto [text, value] : {std::pair{"mp3", AudioFormat::mp3},
                             {"m4a", AudioFormat::m4a},
                             {"opus", AudioFormat::opus}}) {
    EXPECT_EQ(qmv::parse_audio_format(text), value);
    EXPECT_EQ(qmv::to_text(value), text);
  }
  // Audio formats follow the same exact matching, and each failure lists all three names.
  for (const char* bad : {"MP3", "flac", "aac", "mp3 ", ""}) {
    auto parsed = qmv::parse_audio_format(bad);
    ASSERT_FALSE(parsed) << bad;
    for (const char* name : {"unknown variant", "mp3", "m4a", "opus"}) {
      EXPECT_NE(parsed.error().message().find(name), std::string::npos) << parsed.error().text;
    }
  }
}

}  // namespace
