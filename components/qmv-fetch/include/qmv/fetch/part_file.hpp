#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qmv/core/in_use.hpp"
#include "qmv/core/io.hpp"
#include "qmv/fetch/lib.hpp"

namespace qmv::fetch {

// What a side file says about the bytes of its partial file.
struct PartMeta {
  std::string url;  // the link's normalised text
  std::optional<std::string> validator;
  std::optional<std::uint64_t> total;

  friend bool operator==(const PartMeta&, const PartMeta&) = default;
};

// Side files are a few lines; anything larger is not one of ours and is not
// read into memory.
inline constexpr std::size_t kMaxPartMetaBytes = 1u << 20;

// "qmv-fetch 1\n" url "\n" validator "\n" total "\n".
std::string format_part_meta(const PartMeta& meta);

// The record in a side file's text, when it is well formed, names link_text
// and holds a validator or a total.
std::optional<PartMeta> parse_part_meta(std::string_view text, std::string_view link_text);

// The side file of part, read back; none on any problem.
std::optional<PartMeta> read_part_meta(const std::filesystem::path& part,
                                       std::string_view link_text);

// Replaces the side file of part with the record, in one write.
std::expected<void, FetchError> write_part_meta(const std::filesystem::path& part,
                                                const PartMeta& meta);

// A running download keeps the side files of its partial files locked
// (InUseLock) until it ends, so that no start-up sweep, of this instance or
// of another one on the same folder, takes them for an interrupted
// download's. Where the file system gives no lock, the download goes on
// without one.
// Takes that lock for the side file open at fd (for writing), unless it is
// held already; EWOULDBLOCK while another download holds it, ENOENT once
// the file lost its name. Nobody can tell is no failure: the download goes
// on unlocked.
std::expected<void, IoError> hold_side_file(const std::filesystem::path& meta, int fd);

// Whether a download may take over the partial files of a side file that
// may be there from earlier.
enum class SideFileClaim {
  free,         // held now, or there is none
  in_use,       // another download holds it
  cannot_tell,  // no lock can be had on it: it may be another's
};
SideFileClaim claim_side_file(const std::filesystem::path& meta);
// Lets a side file's lock go once its download ended.
void release_side_file(const std::filesystem::path& meta);
// The lock of a side file left by some download, for the sweep that would
// remove it; none when it cannot be opened as a regular file for writing.
std::optional<InUseLock> lock_left_side_file(const std::filesystem::path& meta);

// Opens (creating) the partial file for writing, keeping its content; a
// failure names the partial file.
std::expected<FileHandle, FetchError> open_part_file(const std::filesystem::path& part);

}  // namespace qmv::fetch
