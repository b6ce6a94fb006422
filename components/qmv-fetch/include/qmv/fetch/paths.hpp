#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "qmv/core/paths.hpp"
#include "qmv/fetch/lib.hpp"

namespace qmv::fetch {

// The first line of every side file, line feed included (12 bytes).
inline constexpr std::string_view kPartMetaMagic = "qmv-fetch 1\n";

// "_" for a character no file name may hold, else the character itself.
char32_t map_name_char(char32_t c);

// A file name every common file system accepts; never empty.
std::string sanitize_file_name(std::string_view name);

// The requested output made absolute, its file name sanitised.
std::expected<std::filesystem::path, FetchError> normalize_output(
    const std::filesystem::path& output);

// The partial-file names of one running download, held in a process-wide set
// so that no other download of this process picks them. Released when
// destroyed.
class Reservation {
 public:
  Reservation() = default;
  Reservation(std::filesystem::path path, std::string main_key, std::string audio_key);
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  // The final path whose ".part" and ".audio.part" names were free.
  const std::filesystem::path& path() const { return path_; }
  const std::string& main_key() const { return main_key_; }
  const std::string& audio_key() const { return audio_key_; }
  bool held() const { return held_; }

 private:
  friend void release_reservation(Reservation& reservation);
  std::filesystem::path path_;
  std::string main_key_;
  std::string audio_key_;
  bool held_ = false;
};

std::expected<Reservation, FetchError> reserve_output(const std::filesystem::path& output);
// Early release; the destructor then does nothing.
void release_reservation(Reservation& reservation);

// Lower-cased "<canonical folder>/<file name>" for each of the two paths.
std::pair<std::string, std::string> registry_keys(const std::filesystem::path& canonical_folder,
                                                  const std::filesystem::path& main_part,
                                                  const std::filesystem::path& audio_part);

// True when the partial name belongs to something other than an interrupted
// download of ours.
std::expected<bool, FetchError> part_is_taken(const std::filesystem::path& part);

// Whether anything, a dangling link included, has this name.
std::expected<bool, FetchError> path_exists(const std::filesystem::path& path);

// Moves source onto requested, or onto its first free " (n)" variant.
std::expected<std::filesystem::path, FetchError> create_unique(
    const std::filesystem::path& source, const std::filesystem::path& requested);

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);
std::filesystem::path part_path(const std::filesystem::path& path);        // + ".part"
std::filesystem::path audio_part_path(const std::filesystem::path& path);  // + ".audio.part"
std::filesystem::path meta_path(const std::filesystem::path& path);        // + ".meta"

// Removes the file, then its ".meta" side file; errors are ignored.
void remove_with_meta(const std::filesystem::path& path);

}  // namespace qmv::fetch
