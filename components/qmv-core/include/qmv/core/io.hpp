#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qmv {

// An I/O failure as the user reads it: the system's text then
// " (os error N)", or a plain text for failures that have no errno.
struct IoError {
  int code = 0;  // errno, or 0 for a plain text
  std::string text;

  static IoError from_errno(int err);
  static IoError plain(std::string text);
  // The errno of the last failed call.
  static IoError last();

  std::string message() const;
};

// "No such file or directory (os error 2)"
std::string io_error_text(int err);

// The sibling used for atomic writes: the extension replaced by "tmp"
// ("installed.json" -> "installed.tmp", ".newest" -> ".newest.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// Writes all of data at fd's current position, resuming after signals. A
// write that takes nothing fails as a full disk rather than looping.
std::expected<void, IoError> write_all(int fd, std::string_view data);

// Writes data to the tmp sibling, forces it to disk, then renames it over
// target. On failure the target is untouched and the sibling removed.
std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view data);

// Makes the folder's entries durable: a file created in it or renamed into
// it survives a power cut only once its folder was synced. An empty path
// means the current folder.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Reads a whole file, failing when it is larger than max_bytes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = 64u << 20);

}  // namespace qmv
