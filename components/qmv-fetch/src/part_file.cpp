#include "qmv/fetch/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "number.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/paths.hpp"

namespace qmv::fetch {

namespace {

// The side-file locks this process holds, by the side file's path.
struct HeldSideFiles {
  std::mutex mu;
  std::map<std::filesystem::path, InUseLock> locks;
};

HeldSideFiles& held_side_files() {
  static HeldSideFiles held;
  return held;
}

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

namespace {

// Takes the lock of the side file open at fd and keeps it for the
// download, unless this process holds it already.
InUseLock::State hold(const std::filesystem::path& meta, int fd) {
  auto& held = held_side_files();
  std::lock_guard lock(held.mu);
  auto it = held.locks.find(meta);
  if (it != held.locks.end() && same_file(it->second.fd(), fd)) return InUseLock::State::held;
  auto taken = InUseLock::take(fd);
  const auto state = taken.state();
  if (state == InUseLock::State::held) held.locks.insert_or_assign(meta, std::move(taken));
  return state;
}

}  // namespace

std::expected<void, IoError> hold_side_file(const std::filesystem::path& meta, int fd) {
  switch (hold(meta, fd)) {
    case InUseLock::State::held:
    case InUseLock::State::cannot_tell:
      return {};
    case InUseLock::State::in_use:
      return std::unexpected(IoError::from_errno(EWOULDBLOCK));
    case InUseLock::State::gone:
      break;
  }
  return std::unexpected(IoError::from_errno(ENOENT));
}

SideFileClaim claim_side_file(const std::filesystem::path& meta) {
  // Read-write: a file system that emulates these locks refuses an
  // exclusive one on a file open for reading only.
  auto file = open_regular(meta, O_RDWR);
  if (!file) return file.error().code == ENOENT ? SideFileClaim::free : SideFileClaim::cannot_tell;
  switch (hold(meta, file->fd())) {
    case InUseLock::State::held:
    case InUseLock::State::gone:
      return SideFileClaim::free;
    case InUseLock::State::in_use:
      return SideFileClaim::in_use;
    case InUseLock::State::cannot_tell:
      break;
  }
  // Only a lock proves the partial files free.
  return SideFileClaim::cannot_tell;
}

void release_side_file(const std::filesystem::path& meta) {
  auto& held = held_side_files();
  std::lock_guard lock(held.mu);
  held.locks.erase(meta);
}

std::optional<InUseLock> lock_left_side_file(const std::filesystem::path& meta) {
  auto file = open_regular(meta, O_RDWR);
  if (!file) return std::nullopt;
  return InUseLock::take(file->fd());
}

std::string format_part_meta(const PartMeta& meta) {
  std::string out(kPartMetaMagic);
  out += meta.url;
  out += '\n';
  if (meta.validator) out += *meta.validator;
  out += '\n';
  if (meta.total) out += std::to_string(*meta.total);
  out += '\n';
  return out;
}

std::optional<PartMeta> parse_part_meta(std::string_view text, std::string_view link_text) {
  if (!text.starts_with(kPartMetaMagic)) return std::nullopt;
  if (lossy_utf8(text) != text) return std::nullopt;
  std::string_view rest = text.substr(kPartMetaMagic.size());
  // Pieces between line feeds; the third needs no line feed of its own, and
  // whatever follows it is ignored.
  std::string_view pieces[3];
  for (int i = 0; i < 3; ++i) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      lf = rest.size();
    }
    pieces[i] = rest.substr(0, lf);
    rest.remove_prefix(std::min(lf + 1, rest.size()));
  }
  PartMeta meta;
  meta.url = std::string(pieces[0]);
  if (!pieces[1].empty()) meta.validator = std::string(pieces[1]);
  meta.total = parse_standard_number(pieces[2]);
  if (meta.url != link_text) return std::nullopt;
  if (!meta.validator && !meta.total) return std::nullopt;
  return meta;
}

std::optional<PartMeta> read_part_meta(const std::filesystem::path& part,
                                       std::string_view link_text) {
  auto text = read_file(meta_path(part), kMaxPartMetaBytes);
  if (!text) return std::nullopt;
  return parse_part_meta(*text, link_text);
}

std::expected<void, FetchError> write_part_meta(const std::filesystem::path& part,
                                                const PartMeta& meta) {
  auto path = meta_path(part);
  auto fail = [&](IoError e) { return std::unexpected(FetchError::io(path, std::move(e))); };
  auto file = open_regular(path, O_RDWR | O_CREAT);
  if (!file) return fail(file.error());
  // Locked before it says anything: the sweep takes only side files whose
  // first line is ours, and then only those it can lock. Where nobody can
  // tell, the download goes on without the lock.
  if (auto held = hold_side_file(path, file->fd()); !held) return fail(held.error());
  // Truncate only now that the name is known to be a plain file of ours.
  if (::ftruncate(file->fd(), 0) != 0) return fail(IoError::last());
  if (auto w = write_all(file->fd(), format_part_meta(meta)); !w) return fail(w.error());
  if (auto c = file->close(); !c) return fail(c.error());
  return {};
}

std::expected<FileHandle, FetchError> open_part_file(const std::filesystem::path& part) {
  auto file = open_regular(part, O_RDWR | O_CREAT);
  if (!file) return std::unexpected(FetchError::io(part, file.error()));
  return std::move(*file);
}

}  // namespace qmv::fetch
