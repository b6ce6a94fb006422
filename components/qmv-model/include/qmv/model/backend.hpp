#pragma once

// The records the backend service exchanges with the client: what a link is
// (Info), where its media lives (Resolved), a live channel's streams (Live,
// Stream, StreamKind), and the body of the resolve call (ResolveRequest).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/model/json_read.hpp"

namespace qmv {

enum class StreamKind {
  flv,
  hls,
};

// "flv" or "hls".
std::string_view to_text(StreamKind kind);
ReadResult<StreamKind> deserialize_stream_kind(const AnswerJson& value);

struct Info {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> thumbnail;
  std::string platform;
  bool is_live = false;

  static ReadResult<Info> deserialize(const AnswerJson& value);
  // All five keys in declaration order, null for an absent text.
  AnswerJson serialize() const;

  friend bool operator==(const Info&, const Info&) = default;
};

using HeaderMap = std::map<std::string, std::string>;

struct Resolved {
  std::string url;
  bool direct = false;
  std::optional<std::vector<std::string>> backupUrls;
  std::optional<std::string> audioUrl;
  std::optional<HeaderMap> headers;
  std::optional<HeaderMap> audioHeaders;
  std::optional<std::string> sourceUrl;
  std::optional<std::string> ext;

  static ReadResult<Resolved> deserialize(const AnswerJson& value);

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// One stream address of a live channel.
struct Stream {
  std::string url;
  StreamKind type = StreamKind::flv;
  // Byte-wise ascending by name: the order the recorder passes them on.
  HeaderMap headers;

  static ReadResult<Stream> deserialize(const AnswerJson& value);

  friend bool operator==(const Stream&, const Stream&) = default;
};

struct Live {
  bool is_live = false;
  std::optional<std::string> title{};
  std::optional<std::string> nickname{};
  std::optional<std::string> quality{};
  std::vector<Stream> streams{};

  static ReadResult<Live> deserialize(const AnswerJson& value);

  friend bool operator==(const Live&, const Live&) = default;
};

struct ResolveRequest {
  std::string url;
  std::string mode;
  std::string quality;
  std::string audioFormat;

  // {"url", "mode", "quality", "audioFormat"} in that order.
  AnswerJson serialize() const;

  friend bool operator==(const ResolveRequest&, const ResolveRequest&) = default;
};

// Compact JSON text; invalid UTF-8 in a text becomes U+FFFD instead of failing.
std::string to_json_text(const AnswerJson& value);

}  // namespace qmv
