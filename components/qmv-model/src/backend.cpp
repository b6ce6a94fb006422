/*
 * Reads the backend's JSON answers into Info, Resolved, Stream and Live, and writes Info and
 * ResolveRequest back out. Each record lists its members in a table of key, optional alias,
 * required flag and a reader. The into helper turns a reader into one that stores its value in a
 * record field. read_record applies such a table to either the object form or the array form. The
 * first reader that fails ends the whole read with its error.
 */
#include "qmv/model/backend.hpp"

#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "qmv/model/json_read.hpp"

namespace qmv {
namespace {

using Json = AnswerJson;

using json_read::fail;
using json_read::invalid_type;
// Pointers to the shared readers, so they can be handed to into and read_optional like the local
// readers.
constexpr auto* read_text = &json_read::text;
constexpr auto* read_optional_text = &json_read::optional_text;

ReadResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// One element that is not text fails the whole list.
ReadResult<std::vector<std::string>> read_text_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto text = read_text(e);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Names land in std::map order, ascending byte-wise, whatever order the answer gave them in.
ReadResult<HeaderMap> read_header_map(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  HeaderMap out;
  for (const auto& [name, value] : v.items()) {
    auto text = read_text(value);
    if (!text) return std::unexpected(text.error());
    out.insert_or_assign(name, std::move(*text));
  }
  return out;
}

// Null reads as none; any other value must pass the wrapped reader.
template <class T, class F>
ReadResult<std::optional<T>> read_optional(const Json& v, F read) {
  if (v.is_null()) return std::optional<T>();
  auto value = read(v);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// One member of a record: its key (and an alias some backends use), whether
// it must be present, and how its value is read into the record.
template <class R>
struct Member {
  std::string_view key;
  std::string_view alias;
  bool required;
  // Returns the reader's error, or nothing once the value is stored in the record.
  std::function<std::optional<RecordReadError>(const Json&, R&)> read;
};

// Stores a reader's value into a record field, or passes its error on.
template <class R, class T, class F>
std::function<std::optional<RecordReadError>(const Json&, R&)> into(T R::*field, F read) {
  return [field, read](const Json& v, R& r) -> std::optional<RecordReadError> {
    auto value = read(v);
    if (!value) return value.error();
    r.*field = std::move(*value);
    return std::nullopt;
  };
}

// Reads a record from its object form (members by name, in the order given,
// unknown ones skipped) or its array form (values in declaration order).
// `record` arrives holding the values that missing optional members take.
template <class R, std::size_t N>
ReadResult<R> read_record(const Json& v, std::string_view name,
                          const std::array<Member<R>, N>& members, R record) {
  // A key and its alias share one given flag. For Live, {"is_live": true, "isLive": false} fails
  // with "duplicate field `is_live`".
  if (v.is_object()) {
    std::array<bool, N> given{};
    for (const auto& [key, value] : v.items()) {
      std::size_t i = 0;
      // An empty alias never matches, so only records that declare one accept a second key.
      while (i < N && members[i].key != key &&
             (members[i].alias.empty() || members[i].alias != key)) {
        ++i;
      }
      if (i == N) continue;
      if (given[i]) return fail(fmt::format("duplicate field `{}`", members[i].key));
      given[i] = true;
      if (auto err = members[i].read(value, record)) return std::unexpected(std::move(*err));
    }
    // Required members are checked only after every key is read, so a bad value is reported before
    // a missing field.
    for (std::size_t i = 0; i < N; ++i) {
      if (!given[i] && members[i].required) {
        return json_read::missing_field(members[i].key);
      }
    }
    return record;
  }
  // Members that fall past the end of the array are left at the defaults in record. For Info,
  // ["t"] fails at platform: "invalid length 1, expected struct Info with 5 elements".
  if (v.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        if (members[i].required) {
          return fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                  v.size(), name, N));
        }
        continue;
      }
      if (auto err = members[i].read(v[i], record)) return std::unexpected(std::move(*err));
    }
    // Extra elements are caught only after all N members read, so an element error is reported
    // first.
    if (v.size() > N) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    return record;
  }
  return invalid_type(v, fmt::format("struct {}", name));
}

}  // namespace

// Any kind other than hls reads as flv.
std::string_view to_text(StreamKind kind) {
  return kind == StreamKind::hls ? "hls" : "flv";
}

ReadResult<StreamKind> deserialize_stream_kind(const Json& value) {
  auto by_name = [](const std::string& name) -> ReadResult<StreamKind> {
    if (name == "flv") return StreamKind::flv;
    if (name == "hls") return StreamKind::hls;
    return fail(
        fmt::format("unknown variant `{}`, expected `flv` or `hls`", json_read::quoted(name, '`')));
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  // The general object form of a unit value: {"hls": null}.
  if (value.is_object()) {
    // The object must hold exactly one member, whose key is the variant name.
    if (value.size() != 1) return invalid_type(value, "enum StreamKind");
    auto member = value.begin();
    auto kind = by_name(member.key());
    if (!kind) return kind;
    // A unit variant carries no data, so anything but null is refused.
    if (!member.value().is_null()) return invalid_type(member.value(), "unit variant");
    return kind;
  }
  return invalid_type(value, "enum StreamKind");
}

// Only title and platform are required; is_live stays false when absent.
ReadResult<Info> Info::deserialize(const Json& value) {
  static const std::array<Member<Info>, 5> members{{
      {"title", {}, true, into(&Info::title, read_text)},
      {"author", {}, false, into(&Info::author, read_optional_text)},
      {"thumbnail", {}, false, into(&Info::thumbnail, read_optional_text)},
      {"platform", {}, true, into(&Info::platform, read_text)},
      {"is_live", {}, false, into(&Info::is_live, read_bool)},
  }};
  return read_record(value, "Info", members, Info{});
}

Json Info::serialize() const {
  Json out = Json::object();
  out["title"] = title;
  // An absent author or thumbnail is written as null rather than left out.
  out["author"] = author ? Json(*author) : Json(nullptr);
  out["thumbnail"] = thumbnail ? Json(*thumbnail) : Json(nullptr);
  out["platform"] = platform;
  out["is_live"] = is_live;
  return out;
}

ReadResult<Resolved> Resolved::deserialize(const Json& value) {
  // These wrappers let null mean none for the list and map members.
  auto optional_list = [](const Json& v) {
    return read_optional<std::vector<std::string>>(v, read_text_list);
  };
  auto optional_map = [](const Json& v) { return read_optional<HeaderMap>(v, read_header_map); };
  // The table is built once on the first call and reused by later calls.
  static const std::array<Member<Resolved>, 8> members{{
      {"url", {}, true, into(&Resolved::url, read_text)},
      {"direct", {}, true, into(&Resolved::direct, read_bool)},
      {"backupUrls", {}, false, into(&Resolved::backupUrls, optional_list)},
      {"audioUrl", {}, false, into(&Resolved::audioUrl, read_optional_text)},
      {"headers", {}, false, into(&Resolved::headers, optional_map)},
      {"audioHeaders", {}, false, into(&Resolved::audioHeaders, optional_map)},
      {"sourceUrl", {}, false, into(&Resolved::sourceUrl, read_optional_text)},
      {"ext", {}, false, into(&Resolved::ext, read_optional_text)},
  }};
  return read_record(value, "Resolved", members, Resolved{});
}

ReadResult<Stream> Stream::deserialize(const Json& value) {
  static const std::array<Member<Stream>, 3> members{{
      {"url", {}, true, into(&Stream::url, read_text)},
      {"type", {}, true, into(&Stream::type, deserialize_stream_kind)},
      {"headers", {}, false, into(&Stream::headers, read_header_map)},
  }};
  return read_record(value, "Stream", members, Stream{});
}

ReadResult<Live> Live::deserialize(const Json& value) {
  // Each element goes through Stream::deserialize, and the first bad stream fails the list.
  auto streams = [](const Json& v) -> ReadResult<std::vector<Stream>> {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<Stream> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto stream = Stream::deserialize(e);
      if (!stream) return std::unexpected(stream.error());
      out.push_back(std::move(*stream));
    }
    return out;
  };
  // is_live is also accepted as isLive; absent streams leave an empty list.
  static const std::array<Member<Live>, 5> members{{
      {"is_live", "isLive", true, into(&Live::is_live, read_bool)},
      {"title", {}, false, into(&Live::title, read_optional_text)},
      {"nickname", {}, false, into(&Live::nickname, read_optional_text)},
      {"quality", {}, false, into(&Live::quality, read_optional_text)},
      {"streams", {}, false, into(&Live::streams, streams)},
  }};
  return read_record(value, "Live", members, Live{});
}

Json ResolveRequest::serialize() const {
  Json out = Json::object();
  out["url"] = url;
  out["mode"] = mode;
  out["quality"] = quality;
  out["audioFormat"] = audioFormat;
  return out;
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qmv
