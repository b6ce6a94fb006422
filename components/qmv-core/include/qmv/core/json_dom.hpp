#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading JSON from outside with an eye on its shape while it is read.
namespace qmv {

// Builds a value with the library's own builder from the parser's events and
// shows every container and key to a watcher on the way, which may throw to
// stop. Every event costs the same at any depth and width: the library's
// callback parser rescans a container's parent at every container end, which
// is quadratic in the input.
//
// The watcher has:
//   void enter(bool is_array, std::size_t open);  // a container opens; `open`
//                                                  // containers are open already
//   void key(const std::string& key);              // a key of the innermost object
//   void leave();                                  // the innermost container closes
template <class Json, class Watcher>
class WatchedDom {
 public:
  WatchedDom(Json& result, Watcher& watcher) : dom_(result, true), watcher_(watcher) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename Json::string_t& v) { return dom_.string(v); }
  bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    watcher_.enter(false, open_++);
    return dom_.start_object(n);
  }
  bool key(typename Json::string_t& k) {
    watcher_.key(k);
    return dom_.key(k);
  }
  bool end_object() {
    --open_;
    watcher_.leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    watcher_.enter(true, open_++);
    return dom_.start_array(n);
  }
  bool end_array() {
    --open_;
    watcher_.leave();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  Watcher& watcher_;
  std::size_t open_ = 0;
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

}  // namespace qmv
