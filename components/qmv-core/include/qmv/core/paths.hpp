#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "qmv/core/io.hpp"

// Paths in the folders the user picks for finished files.
namespace qmv {

// The path made absolute against the current folder and normalised by its
// text alone, as a full-path call does: "." and ".." parts collapse and no
// link is read. An empty path fails with "cannot make an empty path absolute".
std::expected<std::filesystem::path, IoError> absolute_path(const std::filesystem::path& path);

// The name for try n when the wanted one is taken: the path itself for 0,
// else "stem (n).ext" (the last extension kept; none for a leading dot).
std::filesystem::path candidate_name(const std::filesystem::path& path, std::uint32_t n);

// Moves source onto target only while no file of any kind, a dangling link
// included, has the target name; fails with EEXIST when one has. The move is
// one atomic rename, so a crash leaves either the source or the complete
// target. Where the file system refuses that rename, the name is claimed with
// an empty file first (see place_with_placeholder).
std::expected<void, IoError> place_file(const std::filesystem::path& source,
                                        const std::filesystem::path& target);

// The way for file systems without an atomic no-replace rename: claim the
// name with an exclusively created empty file, then rename over it. A crash
// between the two leaves that empty file behind. On failure the claim is
// removed and the source stays where it was.
std::expected<void, IoError> place_with_placeholder(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// Moves source onto wanted, or onto its first free candidate_name, never
// replacing anything that has that name (a dangling link included). Gives
// the path it took.
std::expected<std::filesystem::path, IoError> place_unique(const std::filesystem::path& source,
                                                           const std::filesystem::path& wanted);

}  // namespace qmv
