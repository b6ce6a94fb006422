#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Reading JSON from outside with an eye on its shape while it is read.
namespace qmv {

// Builds a value from the parser's events and shows every container, key and
// scalar to a watcher on the way, which may throw to stop. Every event costs
// the same at any depth and width: the library's callback parser rescans a
// container's parent at every container end, which is quadratic in the input.
//
// Every object holds each key once, as the library's own parser builds it: a
// key given again keeps its first place and takes the later value. The
// watcher hears of the repetition first and may refuse it by throwing.
//
// The watcher has:
//   void enter(bool is_array, std::size_t open);  // a container opens; `open`
//                                                  // containers are open already
//   void key(const std::string& key);              // a key of the innermost object
//   void leave();                                  // the innermost container closes
// and may have:
//   void value();                                  // a null, boolean, number or string
//   void repeated(const std::string& key);         // key was given before in the
//                                                  // innermost object
template <class Json, class Watcher>
class WatchedDom {
 public:
  WatchedDom(Json& result, Watcher& watcher) : root_(result), watcher_(watcher) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(typename Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(typename Json::number_float_t v, const std::string&) { return scalar(v); }
  bool string(typename Json::string_t& v) { return scalar(std::move(v)); }
  bool binary(typename Json::binary_t& v) { return scalar(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    watcher_.enter(false, open_.size());
    open_.push_back(place(Json::value_t::object));
    if constexpr (kInOrder) {
      indexes_.emplace_back(ByKey{&open_.back()->template get_ref<Object&>()});
    }
    return true;
  }
  bool key(typename Json::string_t& k) {
    watcher_.key(k);
    auto& members = open_.back()->template get_ref<Object&>();
    if constexpr (kInOrder) {
      auto& index = indexes_.back();
      if (auto at = index.find(k); at != index.end()) {
        repeated(k);
        slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(*at))->second;
      } else {
        members.emplace_back(std::move(k), nullptr);
        index.insert(members.size() - 1);
        slot_ = &members.back().second;
      }
    } else {
      if (auto at = members.find(k); at != members.end()) {
        repeated(k);
        slot_ = &at->second;
      } else {
        slot_ = &members.emplace(std::move(k), nullptr).first->second;
      }
    }
    return true;
  }
  bool end_object() {
    if constexpr (kInOrder) indexes_.pop_back();
    return close();
  }
  bool start_array(std::size_t) {
    watcher_.enter(true, open_.size());
    open_.push_back(place(Json::value_t::array));
    return true;
  }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  using Object = typename Json::object_t;
  // ordered_map is a vector of members in order, whose own look-up reads every
  // member: a wide object would cost time quadratic in its width. Its keys are
  // found through an index sorted by key instead.
  static constexpr bool kInOrder = requires { typename Object::Container; };

  // Member positions of one object, ordered by their keys.
  struct ByKey {
    using is_transparent = void;
    const Object* members;
    const std::string& at(std::size_t i) const {
      return (members->begin() + static_cast<std::ptrdiff_t>(i))->first;
    }
    bool operator()(std::size_t a, std::size_t b) const { return at(a) < at(b); }
    bool operator()(std::size_t a, const std::string& k) const { return at(a) < k; }
    bool operator()(const std::string& k, std::size_t b) const { return k < at(b); }
  };

  void repeated(const std::string& k) {
    if constexpr (requires { watcher_.repeated(k); }) watcher_.repeated(k);
  }

  template <class V>
  bool scalar(V&& v) {
    if constexpr (requires { watcher_.value(); }) watcher_.value();
    place(std::forward<V>(v));
    return true;
  }

  bool close() {
    open_.pop_back();
    watcher_.leave();
    return true;
  }

  // Puts a new value where the parser is: the root, the next element of the
  // innermost array, or the member whose key came last. A container's
  // elements only move while it is the innermost one, so the pointers to the
  // open containers stay valid.
  template <class V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename Json::array_t&>();
      elements.emplace_back(std::forward<V>(v));
      return &elements.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  Json& root_;
  Watcher& watcher_;
  std::vector<Json*> open_;
  // One index for each open object of an ordered type, innermost last.
  std::vector<std::set<std::size_t, ByKey>> indexes_;
  Json* slot_ = nullptr;
};

// Parses text as one JSON value under the watcher. The library's parse
// errors and whatever the watcher throws come out as exceptions.
template <class Json, class Watcher>
Json parse_watched(std::string_view text, Watcher& watcher) {
  Json value;
  WatchedDom<Json, Watcher> dom(value, watcher);
  Json::sax_parse(text.begin(), text.end(), &dom);
  return value;
}

// A text that the library would read although it is not one JSON value alone.
struct NotJsonText : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a lone surrogate escape reads as: U+FFFD, as undecodable text does
// everywhere else. A reader that must tell a text cut inside a character
// from one that holds U+FFFD itself reads it once more with the halves as a
// private-use character: only a value that held a lone half reads
// differently.
enum class LoneSurrogate { replacement, private_use };

namespace json_text {

// The code unit of a `\uXXXX` escape whose backslash is at `at`, if the four
// hex digits are there.
inline std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  const char* digits = text.data() + at + 2;
  auto [end, ec] = std::from_chars(digits, digits + 4, unit, 16);
  if (ec != std::errc{} || end != digits + 4) return std::nullopt;
  return unit;
}

// JavaScript writes a string cut between the two halves of a surrogate pair
// with the lone half escaped (`\ud83d`): no Unicode text, and refused by the
// library. Each lone half becomes the escape of `as`; the escapes have one
// length, so positions in parse errors stay those of the text. `copy` holds
// the text when anything was replaced.
inline std::string_view lone_surrogates_replaced(std::string_view text, std::string& copy,
                                                 LoneSurrogate as = LoneSurrogate::replacement) {
  bool copied = false;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos) {
    std::size_t next = at + 2;  // past an escape of one character
    if (auto unit = escaped_unit(text, at)) {
      next = at + 6;
      bool lone = *unit >= 0xDC00 && *unit <= 0xDFFF;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        auto low = escaped_unit(text, next);
        lone = !low || *low < 0xDC00 || *low > 0xDFFF;
        if (!lone) next += 6;
      }
      if (lone) {
        if (!copied) copy.assign(text);
        copied = true;
        copy.replace(at + 2, 4, as == LoneSurrogate::replacement ? "fffd" : "e000");
      }
    }
    at = text.find('\\', next);
  }
  return copied ? std::string_view(copy) : text;
}

}  // namespace json_text

// Parses text from outside as exactly one JSON value with nothing but JSON
// white space around it, as parse_watched does, and also refuses (with
// NotJsonText) the two things the library lets through: a byte-order mark,
// which it skips, and a NUL byte, which it takes for the end of the input so
// that `{"data":…}\0junk` would read as `{"data":…}`. No JSON text holds a
// raw NUL: inside a string it must be escaped. A lone surrogate escape reads
// as `lone` says.
template <class Json, class Watcher>
Json parse_json_text(std::string_view text, Watcher& watcher,
                     LoneSurrogate lone = LoneSurrogate::replacement) {
  if (text.starts_with("\xEF\xBB\xBF")) throw NotJsonText("a byte-order mark before the value");
  if (text.find('\0') != std::string_view::npos) throw NotJsonText("a NUL byte in the text");
  std::string copy;
  return parse_watched<Json>(json_text::lone_surrogates_replaced(text, copy, lone), watcher);
}

// The same without a watcher.
template <class Json>
Json parse_json_text(std::string_view text, LoneSurrogate lone = LoneSurrogate::replacement) {
  struct Unwatched {
    void enter(bool, std::size_t) {}
    void key(const std::string&) {}
    void leave() {}
  } unwatched;
  return parse_json_text<Json>(text, unwatched, lone);
}

}  // namespace qmv
