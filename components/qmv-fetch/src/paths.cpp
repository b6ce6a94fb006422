#include "qmv/fetch/paths.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "qmv/core/io.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/part_file.hpp"

namespace qmv::fetch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 220;
constexpr std::size_t kMaxKeptExtensionBytes = 16;

// Strips trailing '.' and ' ' in any mix.
std::string_view strip_dots_and_spaces(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::string_view tidy(std::string_view s) {
  return strip_dots_and_spaces(trim(s));
}

bool is_reserved_device_name(std::string_view name) {
  auto dot = name.find('.');
  std::string head(trim(name.substr(0, dot == std::string_view::npos ? name.size() : dot)));
  // Every device name is ASCII, and no other code point upper-cases to
  // ASCII letters of these names, so ASCII upper-casing decides the match.
  for (auto& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) &&
         head[3] >= '1' && head[3] <= '9';
}

// Full lower-case mapping: the locale's simple mapping is complete except
// for U+0130, which lower-cases to two code points.
std::string to_lower_unicode(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (c == 0x130) {
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (c < 0x80 || utf8 == locale_t{}) {
      append_utf8(out, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
    }
  }
  return out;
}

struct Registry {
  std::mutex mu;
  std::set<std::string> keys;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_regular_or_absent(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

}  // namespace

char32_t map_name_char(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return U'_';
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F) ? U'_' : c;
  }
}

std::string sanitize_file_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) append_utf8(mapped, map_name_char(next_code_point(name, pos)));

  std::string out(tidy(mapped));
  if (out.size() > kMaxNameBytes) {
    std::string_view whole = out;
    std::string_view stem = whole;
    std::string_view ext;
    auto dot = whole.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && whole.size() - dot <= kMaxKeptExtensionBytes) {
      ext = whole.substr(dot);
      stem = whole.substr(0, dot);
    }
    std::size_t cut = std::min(kMaxNameBytes - ext.size(), stem.size());
    // Never split a character: back up to the start of the one the cut lands in.
    while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
      --cut;
    out = std::string(tidy(stem.substr(0, cut))) + std::string(ext);
  }
  if (is_reserved_device_name(out)) out.insert(0, "_");
  if (out.empty()) out = "download";
  return out;
}

std::expected<fs::path, FetchError> normalize_output(const fs::path& output) {
  // The last component that names something; "." parts and trailing
  // separators name nothing, as in "clip.mp4/." or "clip.mp4/".
  const std::string& text = output.native();
  std::size_t end = text.size();
  std::size_t start = 0;
  std::string_view last;
  for (;;) {
    while (end > 0 && text[end - 1] == '/') --end;
    start = text.rfind('/', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (end == 0) break;
    last = std::string_view(text).substr(start, end - start);
    if (last != ".") break;
    end = start;
    last = {};
  }
  if (last.empty() || last == "..")
    return std::unexpected(FetchError::invalid_request("output has no file name"));

  fs::path named = fs::path(text.substr(0, start)) / sanitize_file_name(path_to_text(last));
  std::error_code ec;
  fs::path absolute = fs::absolute(named, ec);
  if (ec) return std::unexpected(FetchError::io(named, IoError::from_errno(ec.value())));
  // Like a full-path function: "." and ".." collapse by text, no link is read.
  return absolute.lexically_normal();
}

Reservation::Reservation(fs::path path, std::string main_key, std::string audio_key)
    : path_(std::move(path)),
      main_key_(std::move(main_key)),
      audio_key_(std::move(audio_key)),
      held_(true) {}

Reservation::Reservation(Reservation&& other) noexcept
    : path_(std::move(other.path_)),
      main_key_(std::move(other.main_key_)),
      audio_key_(std::move(other.audio_key_)),
      held_(std::exchange(other.held_, false)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release_reservation(*this);
    path_ = std::move(other.path_);
    main_key_ = std::move(other.main_key_);
    audio_key_ = std::move(other.audio_key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Reservation::~Reservation() {
  release_reservation(*this);
}

void release_reservation(Reservation& reservation) {
  if (!reservation.held_) return;
  reservation.held_ = false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.keys.erase(reservation.main_key_);
  r.keys.erase(reservation.audio_key_);
  release_side_file(meta_path(part_path(reservation.path_)));
  release_side_file(meta_path(audio_part_path(reservation.path_)));
}

std::pair<std::string, std::string> registry_keys(const fs::path& canonical_folder,
                                                  const fs::path& main_part,
                                                  const fs::path& audio_part) {
  auto key = [&](const fs::path& p) {
    return to_lower_unicode(path_to_text(canonical_folder / p.filename()));
  };
  return {key(main_part), key(audio_part)};
}

std::expected<bool, FetchError> path_exists(const fs::path& path) {
  // lstat: a dangling link still occupies the name, and following it would
  // let a write land outside the folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(FetchError::io(path, IoError::last()));
}

std::expected<bool, FetchError> part_is_taken(const fs::path& part) {
  auto meta = meta_path(part);
  auto meta_exists = path_exists(meta);
  if (!meta_exists) return std::unexpected(meta_exists.error());
  if (!*meta_exists) return path_exists(part);

  auto file = open_regular(meta, O_RDONLY);
  if (!file) {
    // A link or a special file under our side-file name is not ours; it must
    // neither be followed nor block us.
    if (is_foreign_file_error(file.error())) return true;
    return std::unexpected(FetchError::io(meta, file.error()));
  }
  auto head = read_at(file->fd(), 0, kPartMetaMagic.size());
  if (!head) return std::unexpected(FetchError::io(meta, head.error()));
  if (*head != kPartMetaMagic.substr(0, head->size())) return true;
  // Our side file beside something that is not a plain file: not ours either.
  return !is_regular_or_absent(part);
}

std::expected<Reservation, FetchError> reserve_output(const fs::path& output) {
  fs::path folder = output.has_parent_path() ? output.parent_path() : output;
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(FetchError::io(folder, IoError::from_errno(ec.value())));

  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (std::uint32_t n = 0;; ++n) {
    fs::path candidate = candidate_name(output, n);
    fs::path main_part = part_path(candidate);
    fs::path audio_part = audio_part_path(candidate);
    auto main_taken = part_is_taken(main_part);
    if (!main_taken) return std::unexpected(main_taken.error());
    if (*main_taken) continue;
    auto audio_taken = part_is_taken(audio_part);
    if (!audio_taken) return std::unexpected(audio_taken.error());
    if (*audio_taken) continue;
    auto [main_key, audio_key] = registry_keys(canonical, main_part, audio_part);
    if (r.keys.contains(main_key) || r.keys.contains(audio_key)) continue;
    // Partial files of an earlier download are taken over only under their
    // side files' locks: another instance's running download holds them,
    // and where no lock can be had they may be its, so another name is
    // taken.
    if (claim_side_file(meta_path(main_part)) != SideFileClaim::free) continue;
    if (claim_side_file(meta_path(audio_part)) != SideFileClaim::free) {
      release_side_file(meta_path(main_part));
      continue;
    }
    r.keys.insert(main_key);
    r.keys.insert(audio_key);
    return Reservation(std::move(candidate), std::move(main_key), std::move(audio_key));
  }
}

std::expected<fs::path, FetchError> create_unique(const fs::path& source,
                                                  const fs::path& requested) {
  // One no-replace rename: a crash leaves the partial file or the finished
  // one, never an empty file under the final name.
  auto placed = place_unique(source, requested);
  if (!placed) return std::unexpected(FetchError::io(requested, placed.error()));
  return *placed;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

fs::path part_path(const fs::path& path) {
  return with_suffix(path, ".part");
}
fs::path audio_part_path(const fs::path& path) {
  return with_suffix(path, ".audio.part");
}
fs::path meta_path(const fs::path& path) {
  return with_suffix(path, ".meta");
}

void remove_with_meta(const fs::path& path) {
  // A folder that happens to carry one of these names is not ours, even
  // when it is empty: remove_file leaves it.
  (void)remove_file(path);
  (void)remove_file(meta_path(path));
}

}  // namespace qmv::fetch
