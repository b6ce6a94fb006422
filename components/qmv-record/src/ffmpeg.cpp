#include "qmv/record/ffmpeg.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "qmv/core/http.hpp"
#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"

namespace qmv::record {

namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool any_code_point(std::string_view text, bool (*bad)(char32_t)) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (bad(next_code_point(text, pos))) return true;
  }
  return false;
}

constexpr std::string_view kBadHeader = "stream header contains invalid characters";

}  // namespace

bool contains_url_marker(std::string_view word) {
  return word.find("://") != std::string_view::npos;
}

std::string redact_urls(std::string_view text, bool drop_first_word) {
  std::string out;
  bool first = true;
  bool dropped = !drop_first_word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (is_unicode_space(next_code_point(text, pos))) continue;
    // A word: up to the next white space.
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t at = end;
      if (is_unicode_space(next_code_point(text, end))) {
        end = at;
        break;
      }
    }
    std::string_view word = text.substr(start, end - start);
    pos = end;
    if (!dropped) {
      dropped = true;
      continue;
    }
    if (!first) out += ' ';
    first = false;
    if (contains_url_marker(word)) {
      out += "<url>";
    } else {
      out += word;
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> ffmpeg_record_args(
    const Stream& stream, const std::filesystem::path& segment, Duration read_timeout) {
  std::string header_text;
  for (const auto& [name, value] : stream.headers) {
    // A Range header would make the server send part of a live stream.
    if (equals_ignoring_ascii_case(name, "range")) continue;
    if (!http::is_header_name(name)) return std::unexpected(std::string(kBadHeader));
    if (any_code_point(value, is_control)) return std::unexpected(std::string(kBadHeader));
    header_text += name + ": " + value + "\r\n";
  }
  const std::string& url = stream.url;
  if (!starts_with_ignoring_ascii_case(url, "http://") &&
      !starts_with_ignoring_ascii_case(url, "https://")) {
    return std::unexpected(std::string("stream URL is not http(s)"));
  }
  if (any_code_point(url, [](char32_t c) { return is_control(c) || is_unicode_space(c); })) {
    return std::unexpected(std::string("stream URL contains invalid characters"));
  }

  auto micros = read_timeout.count() < 0 ? 0 : read_timeout.count() / 1000;
  // Each message with its level: the errors make the run's summary, and the
  // input's description tells where the source's clock starts.
  std::vector<std::string> args = {"-loglevel",
                                   "level+info",
                                   "-nostats",
                                   "-protocol_whitelist",
                                   "http,https,httpproxy,tls,tcp,crypto,data",
                                   "-rw_timeout",
                                   std::to_string(micros)};
  if (!header_text.empty()) {
    args.push_back("-headers");
    args.push_back(std::move(header_text));
  }
  if (stream.type == StreamKind::flv) {
    // The live variant of the FLV reader follows a source whose clock leaps
    // or starts again, as the HLS reader does, so that the segment's times
    // stay in step with the broadcast.
    args.insert(args.end(), {"-seekable", "0", "-fflags", "+discardcorrupt", "-f", "live_flv"});
  } else {
    args.insert(args.end(), {"-extension_picky", "0", "-allowed_extensions", "ALL",
                             "-allowed_segment_extensions", "ALL", "-f", "hls"});
  }
  args.push_back("-i");
  args.push_back(url);
  args.insert(args.end(),
              {"-sn", "-dn", "-c", "copy", "-f", "mpegts", "-flush_packets", "1", "-n"});
  args.push_back(segment.string());
  return args;
}

Command ffmpeg_command(const std::filesystem::path& ffmpeg) {
  Command command(ffmpeg, {"-hide_banner"});
  command.in = Stdio::null;
  command.out = Stdio::null;
  command.err = Stdio::pipe;
  return command;
}

std::string stderr_tail(const ByteTail& tail) {
  // An address written without "//", or with a blank in its password, is no
  // word with "://" in it: its user-info goes first.
  return redact_urls(without_credentials(lossy_utf8(tail.bytes())), tail.truncated());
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
        }
        if (*keep) report.errors.append(text + "\n");
      },
      options);
}

std::optional<PacketPrint> packet_print(std::string_view line) {
  std::string_view fields[6];
  for (std::size_t i = 0; i < 6; ++i) {
    auto comma = line.find(',');
    if (comma == std::string_view::npos && i < 5) return std::nullopt;
    fields[i] = trim_ascii(line.substr(0, comma));
    line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  }
  auto stream = parse_decimal_u64(fields[0]);
  const bool negative = fields[1].starts_with("-");
  auto dts = parse_decimal_u64(negative ? fields[1].substr(1) : fields[1]);
  auto duration = parse_decimal_u64(fields[3]);
  auto size = parse_decimal_u64(fields[4]);
  if (!stream || !dts || *dts > static_cast<std::uint64_t>(INT64_MAX) || !size ||
      !fields[5].starts_with("0x") || fields[5].size() < 3 || fields[5].size() > 10) {
    return std::nullopt;
  }
  std::uint64_t checksum = 0;
  for (char c : fields[5].substr(2)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    checksum = checksum * 16 + static_cast<std::uint64_t>(digit);
  }
  // 8 bits of stream, 24 of size, 32 of checksum: packets are far below
  // 16 MiB, and a print only has to tell packets apart, not restore them.
  const auto ticks = static_cast<std::int64_t>(*dts);
  const bool pts_negative = fields[2].starts_with("-");
  auto pts = parse_decimal_u64(pts_negative ? fields[2].substr(1) : fields[2]);
  const auto pts_ticks = pts && *pts <= static_cast<std::uint64_t>(INT64_MAX)
                             ? static_cast<std::int64_t>(*pts)
                             : static_cast<std::int64_t>(*dts);
  return PacketPrint{((*stream & 0xff) << 56) | ((*size & 0xffffff) << 32) | checksum,
                     *stream,
                     *size,
                     duration.value_or(0),
                     negative ? -ticks : ticks,
                     pts_negative ? -pts_ticks : pts_ticks};
}

std::expected<PacketCount, IoError> count_packets(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
    const std::function<void(const PacketPrint&)>& on_packet) {
  Command command = ffmpeg_command(ffmpeg);
  // The segment's own timestamps, as the recording run wrote them.
  for (const char* a : {"-loglevel", "quiet", "-nostdin", "-copyts", "-i"}) command.arg(a);
  command.arg(file.string());
  for (const char* a : {"-map", "0", "-c", "copy", "-f", "framecrc", "-"}) command.arg(a);
  command.out = Stdio::pipe;
  command.err = Stdio::null;

  auto started = Process::start(command);
  if (!started) return std::unexpected(started.error().error);
  Process& process = *started;

  PacketCount count;
  bool bad_text = false;
  // Seconds per tick of each stream, from the "#tb N: num/den" lines.
  std::map<std::uint64_t, double> tick;
  LineOptions options;
  options.cr_ends_line = false;
  // Lines are short checksum records; the cap only bounds memory.
  options.max_line = 1 << 20;
  process.read_stdout(line_reader(
      [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (lossy_utf8(line) != line) bad_text = true;
        if (line.starts_with("#tb ")) {
          auto colon = line.find(": ");
          auto slash = line.find('/');
          if (colon != std::string_view::npos && slash != std::string_view::npos && slash > colon) {
            auto stream = parse_decimal_u64(line.substr(4, colon - 4));
            auto num = parse_decimal_u64(line.substr(colon + 2, slash - colon - 2));
            auto den = parse_decimal_u64(line.substr(slash + 1));
            if (stream && num && den && *den > 0) {
              tick[*stream] = static_cast<double>(*num) / static_cast<double>(*den);
            }
          }
        } else if (line.starts_with("#")) {
          for (std::string_view key : {"#media_type", "#codec_id", "#extradata", "#dimensions",
                                       "#sample_rate", "#channel_layout"}) {
            if (line.starts_with(key)) {
              count.signature.emplace_back(line);
              break;
            }
          }
        } else {
          ++count.packets;
          if (on_packet) {
            if (auto print = packet_print(line)) {
              if (auto t = tick.find(print->stream); t != tick.end()) {
                print->seconds = static_cast<double>(print->duration) * t->second;
                print->at = static_cast<double>(print->dts) * t->second;
                print->tick = t->second;
              }
              on_packet(*print);
            }
          }
        }
      },
      options));
  auto status = process.wait();
  if (!status) return std::unexpected(status.error().error);
  if (bad_text) return std::unexpected(IoError::plain("stream did not contain valid UTF-8"));
  count.status = *status;
  return count;
}

std::vector<std::string> media_types(const std::vector<std::string>& signature) {
  std::vector<std::string> types;
  for (const auto& line : signature) {
    if (!line.starts_with("#media_type")) continue;
    auto space = line.find_last_of(' ');
    types.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return types;
}

namespace {

// Microseconds in ffmpeg's time syntax, "22.799999".
std::string time_argument(std::int64_t us) {
  std::string sign = us < 0 ? "-" : "";
  if (us < 0) us = -us;
  char frac[8];
  std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(us % 1000000));
  return sign + std::to_string(us / 1000000) + "." + frac;
}

}  // namespace

std::string write_concat_list(const std::vector<ConcatEntry>& segments) {
  std::string text;
  for (const auto& entry : segments) {
    text += "file '" + entry.name + "'\n";
    if (entry.outpoint_us) text += "outpoint " + time_argument(*entry.outpoint_us) + "\n";
  }
  return text;
}

std::vector<std::string> ffmpeg_cut_args(const std::string& segment, std::int64_t to_us,
                                         const std::string& cut_name) {
  // An output time limit is judged for each stream on its own, at the
  // source times the recording kept; "-muxdelay 0" keeps those times
  // unshifted in the copy.
  return {"-loglevel",
          "error",
          "-nostdin",
          "-y",
          "-copyts",
          "-i",
          segment,
          "-map",
          "0",
          "-c",
          "copy",
          "-to",
          time_argument(to_us),
          "-f",
          "mpegts",
          "-muxdelay",
          "0",
          cut_name};
}

std::vector<std::string> ffmpeg_merge_args(const std::filesystem::path& list_file,
                                           const std::string& part_name, bool hevc) {
  std::vector<std::string> args = {"-loglevel", "error",  "-nostdin", "-y",
                                   "-f",        "concat", "-i",       list_file.string()};
  args.insert(args.end(), {"-map", "0", "-c", "copy", "-movflags", "+faststart",
                           "-avoid_negative_ts", "make_zero"});
  // Players want the hvc1 tag for HEVC in MP4.
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-f", "mp4", part_name});
  return args;
}

}  // namespace qmv::record
