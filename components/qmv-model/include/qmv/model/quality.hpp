#pragma once

// The two closed vocabularies the user chooses from when starting a
// download: the video height and the audio format. The downloaders take them
// as they stand.

#include <string_view>

#include "qmv/model/json_read.hpp"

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
ReadResult<DownloadQuality> parse_quality(std::string_view text);
ReadResult<AudioFormat> parse_audio_format(std::string_view text);

}  // namespace qmv
