/*
 * Turns yt-dlp's output into events. YtdlpPipeReader takes raw pipe bytes and splits them into
 * lines, with line ends kept and a carriage return not ending a line. handle_line sends marked
 * lines on: "QMVP " progress records become Progress events, "QMVX " becomes a PostProcess event,
 * and "QMVF " sets the saved path. Every other line goes into a tail buffer, which tail_text trims
 * for error messages.
 */
#include <cstring>

#include "json_read.hpp"
#include "qmv/core/text.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::ytdlp {

namespace {

// A JSON number or null; absent and null both give nullopt.
std::optional<std::optional<std::uint64_t>> read_count(const nlohmann::json& raw, const char* key) {
  auto it = raw.find(key);
  using Count = std::optional<std::uint64_t>;
  // An absent or null key gives an empty count, while a present non-number gives outer nullopt,
  // which makes parse_progress drop the whole record.
  if (it == raw.end() || it->is_null()) return std::optional<Count>(std::in_place, std::nullopt);
  if (!it->is_number()) return std::nullopt;
  return std::optional<Count>(std::in_place, detail::to_count(*it));
}

}  // namespace

std::optional<YtdlpProgress> parse_progress(std::string_view text) {
  auto space = text.find(' ');
  if (space == text.npos) return std::nullopt;
  auto codec = text.substr(0, space);
  auto records = [](const std::vector<std::string>& path) -> std::set<std::string> {
    if (path.empty()) return {"downloaded_bytes", "total_bytes", "total_bytes_estimate", "speed"};
    return {};
  };
  auto raw = detail::parse_json(text.substr(space), records);
  if (!raw || !raw->is_object()) return std::nullopt;
  auto downloaded = read_count(*raw, "downloaded_bytes");
  auto total = read_count(*raw, "total_bytes");
  auto estimate = read_count(*raw, "total_bytes_estimate");
  auto speed = read_count(*raw, "speed");
  if (!downloaded || !total || !estimate || !speed) return std::nullopt;
  YtdlpProgress p;
  // A known total_bytes wins, even zero, and zero then counts as unknown; for example, a null
  // total with an estimate of 5000 gives 5000.
  p.total = *total ? *total : *estimate;
  if (p.total == 0u) p.total.reset();
  p.speed = *speed;
  p.downloaded = downloaded->value_or(0);
  // The word before the first space is the video codec, and "none" means there is no video stream.
  p.audio_only = codec == "none";
  return p;
}

std::string tail_text(std::string_view tail) {
  return std::string(trim(lossy_utf8(tail)));
}

YtdlpPipeReader::YtdlpPipeReader(YtdlpEventSender events)
    : events_(std::move(events)),
      splitter_([this](std::string_view line) { handle_line(line); },
                LineOptions{kMaxLine, /*cr_ends_line=*/false, /*keep_line_ends=*/true}) {}

void YtdlpPipeReader::feed(std::string_view bytes) {
  splitter_.feed(bytes);
}
void YtdlpPipeReader::finish() {
  splitter_.finish();
}

void YtdlpPipeReader::handle_line(std::string_view line) {
  auto trimmed = trim_ascii(line);
  // Lines shorter than five bytes cannot carry a marker and go to the tail.
  if (trimmed.size() >= 5) {
    auto marker = trimmed.substr(0, 5);
    auto rest = trimmed.substr(5);
    if (marker == "QMVP ") {
      if (auto p = parse_progress(rest)) {
        events_.try_send(YtdlpEvent{YtdlpEvent::Kind::Progress, *p});
      }
      return;
    }
    if (marker == "QMVX ") {
      events_.try_send(YtdlpEvent{YtdlpEvent::Kind::PostProcess, {}});
      return;
    }
    if (marker == "QMVF ") {
      auto json = detail::parse_json(rest, {});
      if (json && json->is_string()) {
        // A QMVF line that is not a JSON string clears any earlier path.
        saved_path_ = json->get<std::string>();
      } else {
        saved_path_.reset();
      }
      return;
    }
  }
  tail_.append(line);
  // Only the last kTailBytes bytes stay, and older bytes are dropped from the front.
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

}  // namespace qmv::ytdlp
