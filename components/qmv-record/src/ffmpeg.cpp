#include "qmv/record/ffmpeg.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "qmv/core/http.hpp"
#include "qmv/core/text.hpp"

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
  std::vector<std::string> args = {"-loglevel",
                                   "error",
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
    args.insert(args.end(), {"-seekable", "0", "-fflags", "+discardcorrupt", "-f", "flv"});
  } else {
    args.insert(args.end(), {"-extension_picky", "0", "-allowed_extensions", "ALL",
                             "-allowed_segment_extensions", "ALL", "-f", "hls"});
  }
  args.push_back("-i");
  args.push_back(url);
  args.insert(args.end(), {"-sn", "-dn", "-c", "copy", "-copyts", "-f", "mpegts",
                           "-pes_payload_size", "0", "-flush_packets", "1", "-n"});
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
  return redact_urls(lossy_utf8(tail.bytes()), tail.truncated());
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
  return PacketPrint{((*stream & 0xff) << 56) | ((*size & 0xffffff) << 32) | checksum, *stream,
                     *size, duration.value_or(0), negative ? -ticks : ticks};
}

std::expected<PacketCount, IoError> count_packets(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
    const std::function<void(const PacketPrint&)>& on_packet) {
  Command command = ffmpeg_command(ffmpeg);
  // The source's own timestamps, as the recording run kept them.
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

// Microseconds as seconds, "22.799999": the precision ffmpeg reads times in.
std::string seconds_text(std::int64_t us) {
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
    if (entry.outpoint_us) text += "outpoint " + seconds_text(*entry.outpoint_us) + "\n";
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
          seconds_text(to_us),
          "-f",
          "mpegts",
          "-muxdelay",
          "0",
          "-pes_payload_size",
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
