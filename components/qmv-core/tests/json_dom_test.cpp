#include "qmv/core/json_dom.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qmv {
namespace {

// Counts the events and notes every repetition it hears of.
struct Notes {
  std::vector<std::string> repeats;
  void enter(bool, std::size_t) {}
  void key(const std::string&) {}
  void leave() {}
  void repeated(const std::string& key) { repeats.push_back(key); }
};

struct Refuses {
  void enter(bool, std::size_t) {}
  void key(const std::string&) {}
  void leave() {}
  void repeated(const std::string&) { throw std::runtime_error("repeated"); }
};

// A repeated key leaves an object as the library's own parser makes it: the
// key once, in its first place, with the later value; lookup, size and
// writing agree on it, in either kind of object, at any depth.
template <class Json>
void expect_one_reading() {
  const std::string text =
      R"({"a":1,"b":[{"x":{"deep":true},"y":0,"x":"last"}],"a":{"k":[1]},"c":null,"a":3})";
  Notes notes;
  Json value = parse_json_text<Json>(text, notes);
  Json library = Json::parse(text);
  EXPECT_EQ(value, library);
  EXPECT_EQ(value.dump(), library.dump());
  EXPECT_EQ(value.size(), 3u);
  EXPECT_EQ(value.at("a"), 3);
  EXPECT_EQ(value["b"][0].size(), 2u);
  EXPECT_EQ(value["b"][0].at("x"), "last");
  EXPECT_EQ(notes.repeats, (std::vector<std::string>{"x", "a", "a"}));

  Refuses refuses;
  EXPECT_THROW(parse_json_text<Json>(text, refuses), std::runtime_error);
  EXPECT_EQ(parse_json_text<Json>(R"({"a":{"a":1},"b":{"a":2}})", refuses),
            Json::parse(R"({"a":{"a":1},"b":{"a":2}})"));
}

TEST(JsonDom, RepeatedKeyHasOneReading) {
  expect_one_reading<nlohmann::json>();
  expect_one_reading<nlohmann::ordered_json>();
  // Members keep the order they were first written in.
  EXPECT_EQ(parse_json_text<nlohmann::ordered_json>(R"({"z":1,"a":2,"z":3})").dump(),
            R"({"z":3,"a":2})");
}

// A wide object whose every key comes again, in another order.
TEST(JsonDom, WideObjectWithRepeatsIsRead) {
  std::string text = "{";
  for (int i = 0; i < 20'000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  for (int i = 20'000; i-- > 0;)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"end\":2}";
  auto value = parse_json_text<nlohmann::ordered_json>(text);
  EXPECT_EQ(value.size(), 20'001u);
  EXPECT_EQ(value.at("k0"), 0);
  EXPECT_EQ(value.at("k19999"), 19999);
  EXPECT_EQ(value.at("k123"), 123);
  EXPECT_EQ(value.begin().key(), "k0");
}

// JavaScript writes a string cut inside a surrogate pair with the lone half
// escaped; that half reads as U+FFFD and the rest of the text as written.
TEST(JsonDom, LoneSurrogateEscapeReadsAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
  struct Case {
    const char* name;
    std::string text;
    std::string read;
    bool lone = true;  // the text holds a lone half
  } cases[] = {
      {"high alone at the end", R"("cut \ud83d")", "cut " + fffd},
      {"low alone", R"("\uDE00 x")", fffd + " x"},
      {"high before a plain letter", R"("\ud83dx")", fffd + "x"},
      {"high before another escape", R"("\ud83d\n")", fffd + "\n"},
      {"high before a high that has its low", R"("\ud83d\ud83d\ude00")", fffd + smile},
      {"low before a pair", R"("\ude00\ud83d\ude00")", fffd + smile},
      {"two highs", R"("\uD83D\uD83D")", fffd + fffd},
      {"pair in upper case", R"("\uD83D\uDE00")", smile, false},
      {"escaped backslash before u", R"("\\ud83d")", "\\ud83d", false},
      {"escaped backslash between halves", R"("\ud83d\\ude00")", fffd + "\\ude00"},
      {"replacement character itself", R"("\ufffd")", fffd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_text<nlohmann::json>(c.text);
    EXPECT_EQ(value, nlohmann::json(c.read));
    // Read with the halves as a private-use character, a text reads
    // differently exactly when it held a lone half: a U+FFFD of its own
    // reads the same both ways.
    auto marked = parse_json_text<nlohmann::json>(c.text, LoneSurrogate::private_use);
    EXPECT_EQ(marked != value, c.lone);
  }
  // The rest of the text reads as before, in keys and values alike.
  auto value = parse_json_text<nlohmann::ordered_json>(
      R"([{"title":"a\ud83d","\udc00k":"v"},{"title":"\ud83d\ude00"}])");
  EXPECT_EQ(value.dump(), "[{\"title\":\"a" + fffd + "\",\"" + fffd + "k\":\"v\"},{\"title\":\"" +
                              smile + "\"}]");
  // An escape that is no escape stays an error.
  EXPECT_THROW(parse_json_text<nlohmann::json>(R"("\ud83")"), std::exception);
  EXPECT_THROW(parse_json_text<nlohmann::json>(R"(["\ud83d")"), std::exception);
}

}  // namespace
}  // namespace qmv
