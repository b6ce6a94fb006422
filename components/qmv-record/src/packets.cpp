/*
 * Runs ffmpeg to copy a file's packets into its per-packet checksum format and parses that text.
 * Lines starting with "#" give each stream's time base and the stream signature. Every other line
 * counts as one packet and, when a callback is given, becomes a print carrying its timing in
 * seconds. media_types reduces a signature to its streams' types so two files can be compared
 * stream by stream.
 */
#include "qmv/record/ffmpeg.hpp"

#include <cstdint>
#include <string>

#include "qmv/core/text.hpp"

// Counting a media file's packets, and their prints, with ffmpeg's frame
// checksum output.
namespace qmv::record {

// Splits a line into six comma-separated fields (stream, dts, pts, duration, size, checksum),
// where only the last may end without a comma. For "0, -1024, 0, 1024, 3456, 0x1a2b3c4d" the print
// is (0 << 56) | (3456 << 32) | 0x1a2b3c4d, with dts -1024.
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
  // The checksum must be 1 to 8 hex digits after "0x", so it fits the low 32 bits; a duration that
  // fails to parse does not reject the line but counts as 0.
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
  // A pts that cannot be parsed falls back to the dts, so a print always has both.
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
    const std::function<void(const PacketPrint&)>& on_packet,
    const std::optional<std::vector<std::uint32_t>>& streams) {
  Command command = ffmpeg_command(ffmpeg);
  // The segment's own timestamps, as the recording run wrote them.
  for (const char* a : {"-loglevel", "quiet", "-nostdin", "-copyts", "-i"}) command.arg(a);
  command.arg(file.string());
  if (streams) {
    for (std::uint32_t stream : *streams) command.arg("-map").arg("0:" + std::to_string(stream));
  } else {
    command.arg("-map").arg("0");
  }
  // Every packet, also pictures before a stream's first keyframe, as a
  // copy whose start is cut holds them.
  for (const char* a : {"-c", "copy", "-copyinkf", "-f", "framecrc", "-"}) command.arg(a);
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
  // Each stdout line is handled as it arrives, so a "#tb" line must come before a stream's packets
  // for those packets to get seconds, at and tick; otherwise these are not set here.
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
              // For "#tb 0: 1/90000", stream 0 ticks every 1/90000 s, so a packet of that stream
              // with dts 180000 is placed at 2.0 s.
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
          // Every non-header line counts, even when packet_print rejects it, so count.packets does
          // not depend on the callback.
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
  // Waiting first means the child is always reaped; invalid UTF-8 then fails the whole count even
  // when ffmpeg succeeded.
  auto status = process.wait();
  if (!status) return std::unexpected(status.error().error);
  if (bad_text) return std::unexpected(IoError::plain("stream did not contain valid UTF-8"));
  // A failed ffmpeg exit still returns a count; callers check status themselves.
  count.status = *status;
  return count;
}

std::vector<std::string> media_types(const std::vector<std::string>& signature) {
  std::vector<std::string> types;
  for (const auto& line : signature) {
    if (!line.starts_with("#media_type")) continue;
    // Takes the last space-separated word, so "#media_type 0: video" gives "video"; a line without
    // a space is kept whole.
    auto space = line.find_last_of(' ');
    types.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return types;
}

}  // namespace qmv::record
