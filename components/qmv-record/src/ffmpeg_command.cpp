#include "qmv/record/ffmpeg.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qmv/core/http.hpp"
#include "qmv/core/text.hpp"
#include "qmv/record/replays.hpp"

// The command lines of ffmpeg's runs: the recording run, the copy that cuts
// a segment's tail or start, and the merge.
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

// ffmpeg's own limit on each wait for the network, an eighth of the
// recorder's stall limit. A source that stops answering then ends the run
// from inside, with every packet that ffmpeg read written and the file
// ended: at the live edge its HLS reader gives up after four such waits in a
// row (the piece, the playlist over the kept-alive connection, over a new
// one, and once more) and its FLV reader after three, within half the stall
// limit; a stall in the first piece it reads, with two more listed that it
// then waits for too, takes six. Ended from outside it would lose what it
// still holds: an interrupt does not free it from a blocked read, and a
// second one aborts the writing too.
constexpr std::int64_t kReadWaitsPerStall = 8;
// A wait shorter than this would end runs on a source that is merely slow
// to answer, not gone; within a stall limit below eight of them the stall
// check may end the run first.
constexpr Duration kShortestReadWait = std::chrono::seconds(1);

std::string read_timeout_micros(Duration stall_limit) {
  if (stall_limit.count() <= 0) return "0";
  const Duration wait =
      std::min(stall_limit, std::max(stall_limit / kReadWaitsPerStall, kShortestReadWait));
  // "0" would mean no limit at all.
  return std::to_string(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ffmpeg_record_args(
    const Stream& stream, const std::filesystem::path& segment, Duration stall_limit) {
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

  // Each message with its level: the errors make the run's summary, and the
  // input's description tells where the source's clock starts.
  std::vector<std::string> args = {"-loglevel",
                                   "level+info",
                                   "-nostats",
                                   "-protocol_whitelist",
                                   "http,https,httpproxy,tls,tcp,crypto,data",
                                   "-rw_timeout",
                                   read_timeout_micros(stall_limit)};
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

namespace {

// The judge's segment times are ffmpeg's dts * tb * 1000000 rounded to the
// microsecond, and a stream's packets lie 10 ms apart or more: a bound this
// much before a stream's first kept packet leaves out exactly the packets
// before it, whatever the floating point gives.
constexpr std::int64_t kHeadMarginUs = 4;

// The packets noise's drop expression is true for go. The backslash keeps
// the expression's comma from ending the filter in the filter list.
std::string head_drop(const StreamStart& start) {
  if (!start.from_us) return "noise=drop=1";
  return "noise=drop=lt(dts*tb*1000000\\," + std::to_string(*start.from_us - kHeadMarginUs) + ")";
}

}  // namespace

std::vector<std::string> ffmpeg_cut_args(const std::string& segment,
                                         std::optional<std::int64_t> to_us,
                                         const std::vector<StreamStart>& head_cut,
                                         const std::string& cut_name) {
  // An output time limit is judged for each stream on its own, at the
  // source times the recording kept; "-muxdelay 0" keeps those times
  // unshifted in the copy.
  std::vector<std::string> args = {"-loglevel", "error", "-nostdin", "-y", "-copyts", "-i",
                                   segment,     "-map",  "0",        "-c", "copy"};
  if (to_us) args.insert(args.end(), {"-to", time_argument(*to_us)});
  // A stream's filter sees its packets with the times the segment holds.
  for (const auto& start : head_cut) {
    args.push_back("-bsf:" + std::to_string(start.stream));
    args.push_back(head_drop(start));
  }
  args.insert(args.end(), {"-f", "mpegts", "-muxdelay", "0", cut_name});
  return args;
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
