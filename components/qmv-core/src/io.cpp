/*
 * Wraps POSIX file calls so each returns std::expected with an IoError holding errno and its text.
 * Files are opened through open_regular, which refuses symbolic links and anything but regular
 * files; the readers, sync_file and atomic_write all build on it. atomic_write writes a ".tmp"
 * sibling, syncs and closes it, renames it over the target, then syncs the folder. FileHandle owns
 * one descriptor and closes it when destroyed, so early returns close whatever was opened.
 */
#include "qmv/core/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace qmv {

std::string io_error_text(int err) {
  // For ENOENT on Linux this gives "No such file or directory (os error 2)".
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

IoError IoError::from_errno(int err) {
  return IoError{err, io_error_text(err)};
}
IoError IoError::plain(std::string text) {
  // Code 0 marks an error with no errno, so is_foreign_file_error tells these errors apart by
  // their text alone.
  return IoError{0, std::move(text)};
}
IoError IoError::last() {
  return from_errno(errno);
}
std::string IoError::message() const {
  return text;
}

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
  auto tmp = target;
  // Only the last extension is replaced: "dir/a.json" and "dir/a" both give "dir/a.tmp".
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  return write_fully(
      data, [fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); });
}

std::expected<void, IoError> write_all_at(int fd, std::string_view data, std::uint64_t& offset) {
  return write_fully(data, [fd, &offset](const char* bytes, std::size_t size) {
    ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    // The offset grows only by bytes actually written, so after a failure it shows how far the
    // write got.
    if (n > 0) offset += static_cast<std::uint64_t>(n);
    return n;
  });
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  // unlink, never remove(): remove() would take an empty folder as well.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& target,
                                          std::string_view data) {
  auto tmp = tmp_sibling(target);
  // Never waiting and never through a link: what lies under the sibling's
  // name may not be ours, and is left where it is.
  auto file = open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return std::unexpected(file.error());
  // Every failure after the sibling was created closes it and unlinks it, so no partial sibling is
  // left.
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    (void)file->close();
    (void)remove_file(tmp);
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(file->fd(), data); !w) return fail(w.error());
  // The data reaches the disk before the rename, so after a crash the target never names a file
  // whose contents were lost.
  if (::fsync(file->fd()) != 0) return fail(IoError::last());
  if (auto closed = file->close(); !closed) return fail(closed.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(IoError::last());
  // Make the rename itself durable.
  (void)sync_folder(target.parent_path());
  return {};
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  // A target with no parent folder, such as "a.json", lies in the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  int rc = ::fsync(fd);
  // errno is read before close, which could overwrite it.
  IoError error = rc != 0 ? IoError::last() : IoError{};
  ::close(fd);
  if (rc != 0) return std::unexpected(std::move(error));
  return {};
}

std::expected<std::uint64_t, IoError> sync_file(const std::filesystem::path& path) {
  auto file = open_regular(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(IoError::last());
  // An empty file is not synced; the size comes from the same fstat.
  if (st.st_size > 0 && ::fsync(file->fd()) != 0) return std::unexpected(IoError::last());
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {
constexpr std::string_view kNotRegular = "not a regular file";
}

bool is_foreign_file_error(const IoError& error) {
  // ELOOP is what open with O_NOFOLLOW reports when the last part of the path is a symbolic link.
  return error.code == ELOOP || (error.code == 0 && error.text == kNotRegular);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> FileHandle::close() {
  // A second close does nothing, and fd_ is cleared first so the destructor never closes the
  // number again.
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last());
  return {};
}

std::expected<FileHandle, IoError> open_regular(const std::filesystem::path& path, int flags,
                                                int mode) {
  // O_NONBLOCK keeps open from hanging on a FIFO placed under the name.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::last());
  // The handle owns the descriptor from here on, so each failing return below closes it.
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::plain(std::string(kNotRegular)));
  // O_NONBLOCK only kept open() from waiting on a FIFO; regular files ignore
  // it, but drop it so reads and writes behave in the ordinary way.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last());
  return handle;
}

std::expected<std::string, IoError> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // End of file: the result is shorter than length, for example 10 bytes left at offset returns
    // a 10-byte string.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  auto file = open_regular(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    // A file of exactly max_bytes is accepted; with max_bytes 100, 60 then 40 bytes pass, 60 then
    // 41 fail.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(IoError::plain("file too large"));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qmv
