#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/record/types.hpp"

// The ffmpeg runs of the recorder: recording one stream into a segment,
// counting a file's packets, and the error summary shown to the user.
namespace qmv::record {

// The latest bytes of ffmpeg's error output that the summary keeps.
inline constexpr std::size_t kErrorTailBytes = 4096;

// The argument list of one recording run (after "-hide_banner"), or the
// text of the first check that the stream fails. stall_limit is how long the
// recorder lets the segment go without growing; ffmpeg is told to give up
// on a silent source well before that.
std::expected<std::vector<std::string>, std::string> ffmpeg_record_args(
    const Stream& stream, const std::filesystem::path& segment, Duration stall_limit);

// The base of every ffmpeg run: the program, "-hide_banner", standard input
// and output to the null device, standard error piped.
Command ffmpeg_command(const std::filesystem::path& ffmpeg);

// The error tail of a run: the latest kErrorTailBytes bytes, attached to a
// started child with process.read_stderr(tail_reader(tail)).
inline ByteTail make_error_tail() {
  return ByteTail(kErrorTailBytes);
}

// What a recording run's error output tells: its error lines, as a tail,
// and the source's time where the input starts, from ffmpeg's description
// of the input. The run writes its messages with their level so that the
// two can be told apart; only errors reach the tail.
struct RunReport {
  ByteTail errors = make_error_tail();
  std::optional<std::int64_t> source_start_us;
  // The media pieces (a playlist's segments) ffmpeg opened, each by a hash
  // of its address, in order; none once there were more than kMaxPieces.
  std::vector<std::uint64_t> pieces;
  bool all_pieces = true;
  static constexpr std::size_t kMaxPieces = 1 << 16;
};

// A reader of a recording run's error output into report (which must
// outlive it).
OutputReader run_report_reader(RunReport& report);

// The one-line summary of a finished error tail, as shown_text makes it with
// every word holding "://" written as "<url>", dropping the first word when
// older bytes were cut off, and keeping its end when it is too long to show.
ShownText stderr_tail(const ByteTail& tail);

struct PacketCount {
  std::vector<std::string> signature;  // the stream-describing header lines
  std::uint64_t packets = 0;
  ExitStatus status;
};

// One packet as the frame checksum output describes it. The key is what it
// holds, not when: the same packet of a source, recorded twice, gives the
// same key. Its time is the segment's own; with where the run's source
// started it tells a packet sent again from a later one that merely looks
// the same.
struct PacketPrint {
  std::uint64_t key = 0;  // stream index, size and checksum together
  std::uint64_t stream = 0;
  std::uint64_t size = 0;
  std::uint64_t duration = 0;  // in the stream's time base; 0 when unknown
  std::int64_t dts = 0;        // in the stream's time base
  std::int64_t pts = 0;        // in the stream's time base
  double seconds = 0;          // the duration in seconds, set by count_packets
  double at = 0;               // the dts in seconds, set by count_packets
  double tick = 0;             // seconds per unit of the time base, set by count_packets
};

// The print of a packet line of the frame checksum output
// ("stream, dts, pts, duration, size, 0xchecksum[, …]"); nullopt when the
// line is not one.
std::optional<PacketPrint> packet_print(std::string_view line);

// Counts the packets of a media file with ffmpeg's frame checksum output;
// on_packet, when given, sees each packet's print in file order. With
// streams listed only those are counted, numbered from 0 in the order
// listed: the checksum output refuses a video stream that holds no packet.
std::expected<PacketCount, IoError> count_packets(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
    const std::function<void(const PacketPrint&)>& on_packet = {},
    const std::optional<std::vector<std::uint32_t>>& streams = std::nullopt);

// The media types of a signature ("video", "audio"), in order.
std::vector<std::string> media_types(const std::vector<std::string>& signature);

// One file of a merge: its bare name and, for a segment whose tail is left
// out, the time (microseconds, the file's own) where the next file starts.
// The file holds no packet at or after it; the out point only ends the
// file's time there, so the next file follows on seamlessly.
struct ConcatEntry {
  std::string name;
  std::optional<std::int64_t> outpoint_us;
};

// A concat list naming each file, one "file '…'" line each, followed by an
// "outpoint" line for a file that ends early.
std::string write_concat_list(const std::vector<ConcatEntry>& segments);

struct StreamStart;  // replays.hpp

// The arguments of a run (after "-hide_banner") that copies a segment into
// cut_name, run in the work folder, leaving out every stream's packets from
// the source time to_us on, when given, and the packets of each stream of
// head_cut before where it starts again. The concat list's out point cannot
// cut the tail alone: it ends the file at the first packet past it in file
// order, and a video packet is read only after the audio stored behind it.
std::vector<std::string> ffmpeg_cut_args(const std::string& segment,
                                         std::optional<std::int64_t> to_us,
                                         const std::vector<StreamStart>& head_cut,
                                         const std::string& cut_name);

// The arguments of a merge run (after "-hide_banner"), run in the work folder.
std::vector<std::string> ffmpeg_merge_args(const std::filesystem::path& list_file,
                                           const std::string& part_name, bool hevc);

}  // namespace qmv::record
