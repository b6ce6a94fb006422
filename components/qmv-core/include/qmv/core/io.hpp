#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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

// The one write loop: hands what is left of data to `write_some` (called
// like write(2) with a pointer and a length, returning the bytes taken or -1
// with errno set) until all of it is taken, resuming after signals. A call
// that takes nothing of a non-empty rest fails as a full disk: it neither
// loops for ever nor passes for success.
template <class WriteSome>
std::expected<void, IoError> write_fully(std::string_view data, WriteSome&& write_some) {
  while (!data.empty()) {
    const auto n = write_some(data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::from_errno(ENOSPC));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes all of data at fd's current position (see write_fully).
std::expected<void, IoError> write_all(int fd, std::string_view data);

// Writes all of data at `offset` without moving fd's position (see
// write_fully). `offset` advances past every byte written, also when the
// write fails partway, so it always ends at what the file holds.
std::expected<void, IoError> write_all_at(int fd, std::string_view data, std::uint64_t& offset);

// Writes data to the tmp sibling, forces it to disk, then renames it over
// target. On failure the target is untouched and the sibling removed.
std::expected<void, IoError> atomic_write(const std::filesystem::path& target,
                                          std::string_view data);

// Makes the folder's entries durable: a file created in it or renamed into
// it survives a power cut only once its folder was synced. An empty path
// means the current folder.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Forces a regular file that another program wrote (see open_regular) to
// the disk and returns its size: what a child wrote is only safe to report,
// or to give a final name, once it is there.
std::expected<std::uint64_t, IoError> sync_file(const std::filesystem::path& path);

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting the error close() gives.
  std::expected<void, IoError> close();
  // Hands the descriptor over; this handle no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Files in folders that other programs may write to (the download folder
// above all) are opened without following a link and must be regular
// files, so a planted link cannot redirect our writes and a FIFO or device
// cannot block us. Opening never waits; a name that is a link fails with
// ELOOP, any other kind of file with "not a regular file".
std::expected<FileHandle, IoError> open_regular(const std::filesystem::path& path, int flags,
                                                int mode = 0644);

// The error of open_regular for a name that is not ours to use: a link, or
// a file that is not a regular file.
bool is_foreign_file_error(const IoError& error);

// Removes the file at path; a missing one is no error. Only the name goes:
// a folder of that name, even an empty one, stays where it is (it is not
// ours to take), and a link goes itself, never what it points to.
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Reads `length` bytes of fd from `offset` without moving its position,
// resuming after signals; fewer only where the file ends.
std::expected<std::string, IoError> read_at(int fd, std::uint64_t offset, std::size_t length);

// Reads a whole regular file (see open_regular), failing when it is larger
// than max_bytes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = 64u << 20);

}  // namespace qmv
