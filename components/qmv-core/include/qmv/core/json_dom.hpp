#pragma once

#include <cstddef>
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
// An object whose type keeps its members in order (ordered_json) keeps every
// member as written, a repeated key as a member of its own, so that a reader
// of records can refuse the repetition instead of meeting only the last
// value. An object of a sorted map keeps the last value of a repeated key.
//
// The watcher has:
//   void enter(bool is_array, std::size_t open);  // a container opens; `open`
//                                                  // containers are open already
//   void key(const std::string& key);              // a key of the innermost object
//   void leave();                                  // the innermost container closes
// and may have:
//   void value();                                  // a null, boolean, number or string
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
    return true;
  }
  bool key(typename Json::string_t& k) {
    watcher_.key(k);
    auto& members = open_.back()->template get_ref<typename Json::object_t&>();
    if constexpr (kKeepsRepeatedKeys) {
      auto& in_order = static_cast<typename Json::object_t::Container&>(members);
      in_order.emplace_back(std::move(k), nullptr);
      slot_ = &in_order.back().second;
    } else {
      slot_ = &members[std::move(k)];
    }
    return true;
  }
  bool end_object() { return close(); }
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
  // ordered_map is a vector of members in order; a sorted map has no such view.
  static constexpr bool kKeepsRepeatedKeys = requires { typename Json::object_t::Container; };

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

// Parses text from outside as exactly one JSON value with nothing but JSON
// white space around it, as parse_watched does, and also refuses (with
// NotJsonText) the two things the library lets through: a byte-order mark,
// which it skips, and a NUL byte, which it takes for the end of the input so
// that `{"data":…}\0junk` would read as `{"data":…}`. No JSON text holds a
// raw NUL: inside a string it must be escaped.
template <class Json, class Watcher>
Json parse_json_text(std::string_view text, Watcher& watcher) {
  if (text.starts_with("\xEF\xBB\xBF")) throw NotJsonText("a byte-order mark before the value");
  if (text.find('\0') != std::string_view::npos) throw NotJsonText("a NUL byte in the text");
  return parse_watched<Json>(text, watcher);
}

// The same without a watcher.
template <class Json>
Json parse_json_text(std::string_view text) {
  struct Unwatched {
    void enter(bool, std::size_t) {}
    void key(const std::string&) {}
    void leave() {}
  } unwatched;
  return parse_json_text<Json>(text, unwatched);
}

}  // namespace qmv
