#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qmv/core/cancel.hpp"
#include "qmv/core/http.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/url.hpp"
#include "qmv/ytdlp/error.hpp"
#include "qmv/ytdlp/manifest.hpp"

// Installs the private yt-dlp from the signed manifest and finds the
// executable to run, falling back to an installed build when an update fails.
namespace qmv::ytdlp {

inline constexpr std::string_view kPlatformKey = "linux-x64";
// The executable's name when the asset is the executable itself.
inline constexpr std::string_view kExecutableName = "yt-dlp";

// The fixed settings of the installer. The defaults are the product's;
// tests shorten the waits and point the release host at a loopback server.
struct InstallOptions {
  std::string release_host{kDefaultReleaseHost};
  std::string platform_key{kPlatformKey};
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest silence while a response arrives.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds manifest_timeout = kManifestRequestTimeout;
  std::chrono::milliseconds smoke_test_timeout{120'000};
  std::chrono::milliseconds lock_retry{100};
  // The largest asset accepted; a larger download fails as a body error.
  std::uint64_t max_asset_bytes = 512ull << 20;
  // Trusted certificates in place of the system's (tests make their own CA).
  std::filesystem::path ca_file{};
};

// An exclusive flock() on the tools folder's .lock file, held by every
// share of it; the lock goes when the last share is dropped.
class ToolsLock {
 public:
  explicit ToolsLock(FileHandle file) : file_(std::move(file)) {}
  int fd() const { return file_.fd(); }

 private:
  FileHandle file_;
};
using LockShare = std::shared_ptr<const ToolsLock>;

// The tools root: data folder / "tools" / "yt-dlp".
std::filesystem::path tools_root(const std::filesystem::path& data_dir);

// Makes sure the manifest's build is installed and gives its executable.
// Serialised across threads and processes by the tools folder's lock; the
// token ends the call at any wait with Cancelled, never with a fallback.
std::expected<std::filesystem::path, YtdlpError> ensure_ytdlp(const std::filesystem::path& data_dir,
                                                              std::string_view manifest_url,
                                                              std::string_view public_key,
                                                              const CancelToken& cancel,
                                                              const InstallOptions& options = {});

// What one installation needs; all given by ensure_ytdlp.
struct AssetInstall {
  const http::Client* client = nullptr;
  Asset asset;
  Url asset_url;
  std::filesystem::path download_path;
  std::filesystem::path version_dir;
  std::string version;
  LockShare lock;
};

// Downloads and checks the asset, places the executable in a fresh version
// folder, runs it once with --version, then writes .newest and installed.json.
std::expected<std::filesystem::path, YtdlpError> install_ytdlp_asset(
    const AssetInstall& install, const CancelToken& cancel, const InstallOptions& options = {});

// Extracts a ZIP archive into dest (refusing entries that would leave it)
// and gives the name of the one yt-dlp executable at its top level.
std::expected<std::string, YtdlpError> extract_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest);

// Writes bytes to the tmp sibling of target, forces them to disk and moves
// the sibling over target.
std::expected<void, YtdlpError> write_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes);

}  // namespace qmv::ytdlp
