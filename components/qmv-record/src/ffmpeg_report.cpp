#include "qmv/record/ffmpeg.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"

// Reading what ffmpeg writes to its error output: the summary of its errors,
// with every address hidden, and its report of the input.
namespace qmv::record {

ShownText stderr_tail(const ByteTail& tail) {
  // Shown, the bytes can grow past any bound (escapes, "<url>"): the end,
  // where ffmpeg says why it stopped, is what stays.
  return shown_text(tail.bytes(), {.addresses = AddressWords::marked,
                                   .skip_first_word = tail.truncated(),
                                   .kept = KeptEnd::end});
}

namespace {

// "  Duration: N/A, start: 3621.376778, bitrate: N/A" of the input's
// description: the start in microseconds. Only ffmpeg's own line counts:
// the input's metadata comes before it, indented deeper, and may hold any
// text.
std::optional<std::int64_t> reported_start(std::string_view line) {
  if (!line.starts_with("  Duration: ")) return std::nullopt;
  auto at = line.find(", start: ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view number = line.substr(at + 9);
  number = number.substr(0, number.find(','));
  const bool negative = number.starts_with("-");
  if (negative) number.remove_prefix(1);
  auto dot = number.find('.');
  auto whole = parse_decimal_u64(number.substr(0, dot));
  if (!whole || *whole > 1'000'000'000'000ull) return std::nullopt;
  std::int64_t us = static_cast<std::int64_t>(*whole) * 1'000'000;
  if (dot != std::string_view::npos) {
    std::string_view fraction = number.substr(dot + 1, 6);
    auto digits = parse_decimal_u64(fraction);
    if (!digits) return std::nullopt;
    std::int64_t f = static_cast<std::int64_t>(*digits);
    for (std::size_t i = fraction.size(); i < 6; ++i) f *= 10;
    us += f;
  }
  return negative ? -us : us;
}

// The level of a message line ("[hls @ 0x…] [error] …"), and the line
// without it; nothing for a line that goes on the message before it.
std::optional<std::pair<std::string_view, std::string>> level_of(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] == '[') {
    auto close = line.find("] ", pos);
    if (close == std::string_view::npos) break;
    std::string_view tag = line.substr(pos + 1, close - pos - 1);
    if (tag.find(' ') == std::string_view::npos) {
      return std::pair{tag, std::string(line.substr(0, pos)) + std::string(line.substr(close + 2))};
    }
    pos = close + 2;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The address in "[hls @ 0x…] Opening 'http://…/seg7.ts' for reading", the
// playlist reader's line for each piece it fetches; nothing for another
// line or for a playlist it reloads. Over a kept-alive connection the reader
// asks the connection itself for the next piece, and the line comes from
// that connection ("[http @ 0x…]", "[https @ 0x…]") instead.
std::optional<std::string_view> opened_piece(std::string_view line) {
  constexpr std::string_view kOpening = "] Opening '";
  constexpr std::string_view kForReading = "' for reading";
  const bool reader =
      line.starts_with("[hls @ ") || line.starts_with("[http @ ") || line.starts_with("[https @ ");
  if (!reader || !line.ends_with(kForReading)) return std::nullopt;
  auto at = line.find(kOpening);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view address = line.substr(at + kOpening.size());
  address.remove_suffix(kForReading.size());
  const std::string_view path = address.substr(0, address.find_first_of("?#"));
  for (std::string_view playlist : {".m3u8", ".m3u"}) {
    if (path.size() >= playlist.size() &&
        equals_ignoring_ascii_case(path.substr(path.size() - playlist.size()), playlist)) {
      return std::nullopt;
    }
  }
  return address;
}

}  // namespace

OutputReader run_report_reader(RunReport& report) {
  // A line before any level is kept: nothing says it is not an error.
  auto keep = std::make_shared<bool>(true);
  LineOptions options;
  options.max_line = kErrorTailBytes;
  return line_reader(
      [&report, keep](std::string_view line) {
        std::string text(line);
        if (auto level = level_of(line)) {
          *keep = level->first == "error" || level->first == "fatal" || level->first == "panic";
          text = std::move(level->second);
          if (level->first == "info" && !report.source_start_us) {
            report.source_start_us = reported_start(text);
          }
          if (level->first == "info" && report.all_pieces) {
            if (auto piece = opened_piece(text)) {
              report.pieces.push_back(std::hash<std::string_view>{}(*piece));
              report.all_pieces = report.pieces.size() <= RunReport::kMaxPieces;
              if (!report.all_pieces) report.pieces = {};
            }
          }
        }
        if (*keep) report.errors.append(text + "\n");
      },
      options);
}

}  // namespace qmv::record
