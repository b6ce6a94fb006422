#pragma once

// What the page asks for when it starts a download (NewItem), and the two
// closed vocabularies the user chooses from.

#include <optional>
#include <string>
#include <string_view>

#include "qmv/store/item.hpp"
#include "records/backend.hpp"

namespace qmv {

enum class DownloadQuality {
  max,
  p1080,
  p720,
  p480,
  p360,
};

enum class AudioFormat {
  mp3,
  m4a,
  opus,
};

// "max", "1080", "720", "480", "360" / "mp3", "m4a", "opus".
std::string_view to_text(DownloadQuality quality);
std::string_view to_text(AudioFormat format);

// Exact matches only (same case, nothing trimmed); otherwise an "unknown
// variant" error listing the accepted texts.
ReadResult<DownloadQuality> parse_download_quality(std::string_view text);
ReadResult<AudioFormat> parse_audio_format(std::string_view text);

// Reads a kind from a JSON string: exactly "video", "audio" or "live".
ReadResult<Kind> deserialize_kind(const AnswerJson& value);

struct NewItem {
  std::string url;
  Kind kind = Kind::video;
  // Checked by the engine against the kind, not here.
  std::string quality;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> thumbnail;
  std::optional<std::string> platform;

  // From an object (url, kind and quality required; a null or absent
  // optional member is none; other keys ignored) or from an array of the
  // fields in order (the optional ones may be left off the end).
  static ReadResult<NewItem> deserialize(const AnswerJson& value);

  friend bool operator==(const NewItem&, const NewItem&) = default;
};

}  // namespace qmv
