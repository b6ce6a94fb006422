#include "qmv/core/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qmv {

namespace fs = std::filesystem;

std::expected<fs::path, IoError> absolute_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(IoError::plain("cannot make an empty path absolute"));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // "a/../b" must not name a folder "a" that creating the path would make.
  return absolute.lexically_normal();
}

fs::path candidate_name(const fs::path& path, std::uint32_t n) {
  if (n == 0) return path;
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  std::string next;
  if (dot == std::string::npos || dot == 0) {
    next = name + " (" + std::to_string(n) + ")";
  } else {
    next = name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
  }
  return path.parent_path() / next;
}

std::expected<void, IoError> place_file(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  int err = errno;
  // Refused by the file system (some network and FUSE file systems), not
  // by the names: only then the placeholder way.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
    return place_with_placeholder(source, target);
  return std::unexpected(IoError::from_errno(err));
}

std::expected<void, IoError> place_with_placeholder(const fs::path& source,
                                                    const fs::path& target) {
  // O_EXCL: the claim holds against every other writer, and a link of any
  // kind counts as taken.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last());
  ::close(fd);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    auto err = IoError::last();
    (void)remove_file(target);
    return std::unexpected(err);
  }
  return {};
}

std::expected<fs::path, IoError> place_unique(const fs::path& source, const fs::path& wanted) {
  for (std::uint32_t n = 0;; ++n) {
    fs::path candidate = candidate_name(wanted, n);
    auto placed = place_file(source, candidate);
    if (placed) return candidate;
    if (placed.error().code != EEXIST) return std::unexpected(placed.error());
  }
}

}  // namespace qmv
