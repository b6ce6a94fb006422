#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "qmv/core/io.hpp"

namespace qmv::fetch {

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

 private:
  int fd_ = -1;
};

// The partial and side files live in a folder that other programs may write
// to. They are opened without following a link and must be regular files, so
// a planted link cannot redirect our writes and a FIFO cannot block us.
// Opening never waits; a name that is a link fails with ELOOP, any other
// kind of file with "not a regular file".
std::expected<FileHandle, IoError> open_regular(const std::filesystem::path& path, int flags,
                                                int mode = 0644);

// The error of open_regular for a name that is not ours to use: a link, or
// a file that is not a regular file.
bool is_foreign_file_error(const IoError& error);

// Reads a regular file (see open_regular); fails when it holds more than max_bytes.
std::expected<std::string, IoError> read_regular(const std::filesystem::path& path,
                                                 std::size_t max_bytes);

}  // namespace qmv::fetch
