/*
 * Maps download qualities and audio formats to their exact texts and parses texts back. A failed
 * parse gives a message that lists every accepted name in table order.
 */
#include "qmv/model/quality.hpp"

#include <fmt/format.h>

#include "names.hpp"

namespace qmv {

namespace {

constexpr NameTable<DownloadQuality, 5> kQualities{{
    {DownloadQuality::max, "max"},
    {DownloadQuality::p1080, "1080"},
    {DownloadQuality::p720, "720"},
    {DownloadQuality::p480, "480"},
    {DownloadQuality::p360, "360"},
}};

constexpr NameTable<AudioFormat, 3> kFormats{{
    {AudioFormat::mp3, "mp3"},
    {AudioFormat::m4a, "m4a"},
    {AudioFormat::opus, "opus"},
}};

// For example, "240" checked against kQualities fails with "unknown variant `240`, expected one of
// `max`, `1080`, `720`, `480`, `360`". Matching is exact, so "1080p" and "MAX" fail too.
template <class Enum, std::size_t N>
ReadResult<Enum> parse_variant(const NameTable<Enum, N>& names, std::string_view text) {
  if (auto value = value_of(names, text)) return *value;
  std::string accepted;
  for (const auto& [value, name] : names) {
    accepted += accepted.empty() ? "" : ", ";
    accepted += fmt::format("`{}`", name);
  }
  return json_read::fail(fmt::format("unknown variant `{}`, expected one of {}",
                                     json_read::quoted(text, '`'), accepted));
}

}  // namespace

std::string_view to_text(DownloadQuality quality) {
  return name_of(kQualities, quality);
}
std::string_view to_text(AudioFormat format) {
  return name_of(kFormats, format);
}

ReadResult<DownloadQuality> parse_quality(std::string_view text) {
  return parse_variant(kQualities, text);
}

ReadResult<AudioFormat> parse_audio_format(std::string_view text) {
  return parse_variant(kFormats, text);
}

}  // namespace qmv
