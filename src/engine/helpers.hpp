#pragma once

// Small pure rules of the engine: the link check, the exact readers of the
// quality texts, the output file name and the texts a job builds.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/fetch/lib.hpp"
#include "qmv/records/backend.hpp"
#include "qmv/records/item.hpp"
#include "qmv/records/quality.hpp"

namespace qmv::engine {

inline constexpr std::string_view kBadLinkText =
    "Enter a link that starts with http:// or https://";

// The link with white space trimmed when it parses as an http(s) URL.
std::expected<std::string, std::string> check_link(std::string_view text);

// Exact, case-sensitive names only.
std::optional<DownloadQuality> parse_quality(std::string_view text);
std::optional<AudioFormat> parse_audio_format(std::string_view text);

// The quality a retried item runs with: a known name stays, a video
// quality such as "720p" loses its trailing p's, anything else becomes the
// kind's default ("max", "mp3").
std::string normalize_quality(Kind kind, const std::string& quality);

// The resolved address, then every backup address in order.
std::vector<std::string> direct_links(const Resolved& resolved);

// "{title}.{ext}", made safe as a file name.
std::string output_file_name(const Item& item, const Resolved& resolved);

// The backend's headers plus "User-Agent: qmv-desktop/1.1.0" unless a
// user agent (any letter case) is already there.
fetch::TextMap request_headers(const Resolved& resolved);

// The detail the user reads after "yt-dlp failed: ": the last "ERROR: "
// line of the tail (else the status), without any word holding "://".
std::string ytdlp_error_text(std::string_view tail, std::string_view status);

// The last component of each path as text.
std::vector<std::string> other_file_names(const std::vector<std::filesystem::path>& paths);

// The decimal digits of a 128-bit number.
std::string decimal_text(unsigned __int128 value);

}  // namespace qmv::engine
