#include "qmv/fetch/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "number.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/paths.hpp"

namespace qmv::fetch {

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
  auto file = open_regular(path, O_WRONLY | O_CREAT);
  if (!file) return fail(file.error());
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
