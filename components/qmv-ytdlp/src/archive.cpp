/*
 * Unpacks a downloaded ZIP archive into a destination folder and names the yt-dlp executable found
 * in it. extract_archive opens the archive through libzip and walks its entries in order.
 * entry_name turns each raw name into UTF-8, safe_components splits it and rejects names that
 * could leave the destination, and is_symlink_entry rejects links. Folders are created as they are
 * met, and write_entry copies each file's data into a newly created file and syncs it. A top-level
 * file whose name starts with "yt-dlp" is the result; none, or a second one, fails. Any failure
 * ends the walk and leaves what was already written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/core/text.hpp"
#include "qmv/ytdlp/install.hpp"

namespace qmv::ytdlp {

namespace fs = std::filesystem;

namespace {

// Code page 437 for the bytes 0x80 to 0xFF: names of archives made by tools
// that do not mark their names as UTF-8.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0,
};

// Names arrive as stored bytes. A name that is already valid UTF-8 is kept as is. Otherwise each
// byte is mapped on its own: bytes below 0x80 stand for themselves, and byte 0x81, for example,
// takes table entry 1. So the result is always UTF-8.
std::string entry_name(std::string_view raw) {
  if (is_utf8(raw)) return std::string(raw);
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

// The name's components, or nullopt when the name could leave the
// destination: absolute, a drive or UNC prefix, "..", a leading ".", a ":"
// or a backslash anywhere.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  // An empty name, or one starting with "/", is refused before any splitting.
  if (name.empty() || name.front() == '/') return std::nullopt;
  // A colon anywhere rules out drive letters and similar prefixes. A backslash anywhere rules out
  // Windows-style separators and UNC paths.
  if (name.find(':') != name.npos || name.find('\\') != name.npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  // The loop runs while start is at most the size, so "a/" yields a last empty piece that is then
  // skipped. Traces: "a/./b" and "a//b" both give {a, b}, "./a" is refused because "." comes
  // first, and "a/../b" is refused at "..".
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto piece = name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (piece == "..") return std::nullopt;
    if (piece == "." && first) return std::nullopt;
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    first = false;
    if (slash == name.npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // A failed attribute read counts as not a link, so such an entry goes on to be extracted.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (attributes == 0 || opsys == ZIP_OPSYS_DOS) return false;
  // The entry's Unix mode sits in the top 16 bits of the external attributes.
  const zip_uint32_t mode = attributes >> 16;
  // Entries from other systems count only when they carry a mode at all.
  if (opsys != ZIP_OPSYS_UNIX && mode == 0) return false;
  return (mode & 0xA000) == 0xA000;
}

struct ZipCloser {
  // The archive is opened read-only, so closing it discards rather than writes.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::expected<void, YtdlpError> write_entry(zip_file_t* entry, const fs::path& target) {
  // O_EXCL and O_NOFOLLOW make the open fail on any existing file or link at the target. A
  // duplicate entry name therefore fails with an I/O error instead of overwriting the earlier file
  // or writing through a link.
  FileHandle fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected(YtdlpError::io(IoError::last()));
  std::vector<char> buffer(64 * 1024);
  while (true) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    // A negative count is a read or decompression failure, reported with libzip's text as a plain
    // I/O error.
    if (n < 0) {
      return std::unexpected(YtdlpError::io(IoError::plain(zip_file_strerror(entry))));
    }
    if (n == 0) break;
    std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    if (auto w = write_all(fd.fd(), data); !w) return std::unexpected(YtdlpError::io(w.error()));
  }
  // The data is synced before the file is closed, so a successful return means it is on disk.
  if (::fsync(fd.fd()) != 0) return std::unexpected(YtdlpError::io(IoError::last()));
  // The result of close is checked because close can report a write error.
  if (auto closed = fd.close(); !closed) return std::unexpected(YtdlpError::io(closed.error()));
  return {};
}

}  // namespace

std::expected<std::string, YtdlpError> extract_archive(const fs::path& archive,
                                                       const fs::path& dest) {
  // Open the file ourselves first so that a missing or unreadable archive is
  // an I/O error and not a ZIP error.
  int raw = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(YtdlpError::io(IoError::last()));
  int zerr = 0;
  // ZIP_CHECKCONS asks libzip to check the archive's structure more strictly when it opens.
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(raw, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    ::close(raw);
    // The libzip error code is turned into libzip's own message for the Archive error.
    zip_error_t error;
    zip_error_init_with_code(&error, zerr);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(YtdlpError::archive(text));
  }
  std::optional<std::string> executable;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za.get(), i, 0));
    if (!entry) return std::unexpected(YtdlpError::archive(zip_strerror(za.get())));
    // ZIP_FL_ENC_RAW gives the name's stored bytes undecoded, leaving the decoding to entry_name.
    const char* raw_name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!raw_name) return std::unexpected(YtdlpError::archive(zip_strerror(za.get())));
    const std::string name = entry_name(raw_name);
    auto parts = safe_components(name);
    if (!parts || is_symlink_entry(za.get(), i)) {
      return std::unexpected(YtdlpError::archive("unsafe entry " + name));
    }
    fs::path target = dest;
    for (const auto& p : *parts) target /= p;
    std::error_code ec;
    // A trailing slash marks a folder entry. The name is never empty here, because safe_components
    // refuses empty names.
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(io_from(ec));
      continue;
    }
    // Parent folders are made here because archives may list a file before its folder entry, or
    // never list the folder at all.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_from(ec));
    if (auto w = write_entry(entry.get(), target); !w) return std::unexpected(w.error());
    // Only a single-component name counts: "yt-dlp_linux" counts, "bin/yt-dlp" does not. The check
    // runs after the write, so a second match fails with that file already on disk.
    if (parts->size() == 1 && (*parts)[0].starts_with("yt-dlp")) {
      if (executable) return std::unexpected(YtdlpError::archive("several yt-dlp executables"));
      executable = (*parts)[0];
    }
  }
  if (!executable) {
    return std::unexpected(YtdlpError::archive("no yt-dlp executable at the archive root"));
  }
  return *executable;
}

}  // namespace qmv::ytdlp
