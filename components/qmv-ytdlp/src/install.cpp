/*
 * Downloads, checks and installs a yt-dlp release under data_dir/tools/yt-dlp. ensure_ytdlp takes
 * an exclusive flock on .lock and lists the installed versions. It then fetches the manifest and
 * its .sig, verifies the signature and refuses anything older than .newest. It returns a matching
 * install when one exists, and otherwise calls install_ytdlp_asset, which streams the asset to
 * .download while hashing it, checks the SHA-256, fills a fresh version folder, smoke-tests the
 * executable and then writes the markers. If the update fails for any reason other than a stop, an
 * installed copy is returned instead.
 */
#include "qmv/ytdlp/install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include "http_body.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/task.hpp"
#include "qmv/core/text.hpp"
#include "qmv/ytdlp/run.hpp"
#include "qmv/ytdlp/versions.hpp"

namespace qmv::ytdlp {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<fs::path, YtdlpError>;

// Captures the error of the system call that just failed, so call it before anything else can
// change errno.
YtdlpError io_last() {
  return YtdlpError::io(IoError::last());
}

// Lowercase hex with the high nibble first: the byte 0xA5 becomes "a5", and the output is always
// twice the input length.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

// Writes the asset while hashing it; the asset is never held in memory.
class Download {
 public:
  explicit Download(FileHandle file) : file_(std::move(file)) { crypto_hash_sha256_init(&hash_); }

  // The chunk is hashed and counted before it is written, even if the write then fails. On failure
  // the error is kept, and false stops the transfer.
  bool write(std::string_view data) {
    crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
    written_ += data.size();
    if (auto w = write_all(file_.fd(), data); !w) {
      error_ = w.error();
      return false;
    }
    return true;
  }

  // Syncs before closing, so the bytes that were hashed are on disk before the file is renamed or
  // extracted.
  std::expected<void, IoError> finish() {
    if (::fsync(file_.fd()) != 0) return std::unexpected(IoError::last());
    return file_.close();
  }

  // Finalises the hash state, so call it once, after the last write.
  std::string digest() {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash_, out);
    return hex(out, sizeof out);
  }

  std::uint64_t written() const { return written_; }
  const std::optional<IoError>& error() const { return error_; }

 private:
  FileHandle file_;
  crypto_hash_sha256_state hash_{};
  std::uint64_t written_ = 0;
  std::optional<IoError> error_;
};

// On success, stores the asset's lowercase hex SHA-256 in digest. The cap is checked before each
// chunk is written. With a cap of 100 bytes and 60 already written, a 50-byte chunk is refused, so
// the file never exceeds the cap.
std::expected<void, YtdlpError> download_asset(const AssetInstall& in, const CancelToken& cancel,
                                               const InstallOptions& options, std::string& digest) {
  // Like the lock, never waits on whatever else sits at that name.
  auto fd = open_regular(in.download_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(YtdlpError::io(fd.error()));
  Download file(std::move(*fd));
  // Needed because a callback that returns false still gives stream_body a head, so the reason for
  // the stop has to be kept here.
  bool too_large = false;
  auto head = detail::stream_body(
      *in.client, http::Request::get(in.asset_url.href()),
      [&](std::string_view chunk) {
        if (file.written() + chunk.size() > options.max_asset_bytes) {
          too_large = true;
          return false;
        }
        return file.write(chunk);
      },
      cancel);
  if (!head) return std::unexpected(head.error());
  // Turns the size overrun into an HTTP body error that carries the URL from the head.
  if (too_large) {
    http::Error e;
    e.stage = http::Stage::body;
    e.code = http::Code::body_too_large;
    e.url = head->url;
    e.detail = "the asset is larger than " + std::to_string(options.max_asset_bytes) + " bytes";
    return std::unexpected(YtdlpError::http(std::move(e)));
  }
  // A failed write also stopped the stream with a head, and its I/O error is reported before the
  // file is finished.
  if (file.error()) return std::unexpected(YtdlpError::io(*file.error()));
  if (auto f = file.finish(); !f) return std::unexpected(YtdlpError::io(f.error()));
  // Taken only after the sync and close succeeded.
  digest = file.digest();
  return {};
}

// Runs the extraction on a worker thread of its own, which keeps its share
// of the lock until the extraction has ended even when the caller is gone.
std::expected<std::string, YtdlpError> extract_on_worker(const AssetInstall& in,
                                                         const CancelToken& cancel) {
  using Extracted = std::expected<std::string, YtdlpError>;
  // The promise is shared so that it outlives this call when a cancel returns early. The worker
  // holds copies of the paths and its own share of the lock.
  auto promise = std::make_shared<std::promise<Extracted>>();
  auto future = promise->get_future();
  spawn_detached(
      [promise, archive = in.download_path, dest = in.version_dir, lock = in.lock]() mutable {
        Extracted result = std::unexpected(YtdlpError::archive("background task failed"));
        try {
          result = extract_archive(archive, dest);
        } catch (const std::exception& e) {
          result = std::unexpected(YtdlpError::archive(e.what()));
        }
        // Releases this share of the lock before the result is published, so a waiter that sees
        // the result no longer depends on the worker's share.
        lock.reset();
        promise->set_value(std::move(result));
      });
  // Leaves the worker as the sole owner of the promise. A worker that never runs therefore breaks
  // it, and get() throws.
  promise.reset();
  // Polls every 20 ms so that a cancel returns promptly, while the worker finishes the extraction
  // on its own.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (cancel.is_cancelled()) return std::unexpected(YtdlpError::cancelled());
  }
  try {
    return future.get();
  } catch (const std::exception&) {
    // No worker thread could be started: the promise was dropped unset.
    return std::unexpected(YtdlpError::archive("background task failed"));
  }
}

// Runs the new executable with --version; it must print exactly the version.
std::expected<void, YtdlpError> smoke_test(const fs::path& executable, const std::string& version,
                                           const CancelToken& cancel,
                                           const InstallOptions& options) {
  auto command = ytdlp_command(executable);
  // --ignore-config keeps any user yt-dlp configuration from adding options to the check.
  command.arg("--ignore-config").arg("--version");
  auto process = Process::start(command);
  if (!process) return std::unexpected(YtdlpError::does_not_run(process.error().error.message()));
  std::string out;
  process->read_stdout(OutputReader{[&out](std::string_view bytes) {
                                      // Only the start matters; a flood is cut.
                                      if (out.size() < 64 * 1024) out.append(bytes);
                                    },
                                    {}});
  // Ends at exit, at cancel or at the deadline, whichever comes first.
  auto status = process->wait(cancel, Process::Clock::now() + options.smoke_test_timeout);
  if (!status) {
    // A failed wait may leave the process running, so its whole tree is killed before the failure
    // is mapped to an error.
    process->kill_tree();
    switch (status.error().kind) {
      case ProcessError::Kind::cancelled:
        return std::unexpected(YtdlpError::cancelled());
      case ProcessError::Kind::timed_out:
        return std::unexpected(YtdlpError::does_not_run("timed out"));
      default:
        return std::unexpected(YtdlpError::does_not_run(status.error().message()));
    }
  }
  // Trimming lets a trailing newline pass. With version "1.2.3", an output of "1.2.3\n" matches,
  // while "v1.2.3" fails.
  const std::string printed(trim(lossy_utf8(out)));
  if (status->success() && printed == version) return {};
  // The error quotes at most 100 code points of the output, so a long or garbled answer stays
  // short.
  std::string first;
  std::size_t pos = 0;
  for (int n = 0; n < 100 && pos < printed.size(); ++n)
    append_utf8(first, next_code_point(printed, pos));
  return std::unexpected(
      YtdlpError::does_not_run("--version: " + status->text() + ", printed " + first));
}

}  // namespace

fs::path tools_root(const fs::path& data_dir) {
  return data_dir / "tools" / "yt-dlp";
}

std::expected<void, YtdlpError> write_atomically(const fs::path& target, std::string_view bytes) {
  if (auto w = atomic_write(target, bytes); !w) return std::unexpected(YtdlpError::io(w.error()));
  return {};
}

// Expects the caller to hold the tools lock. .newest is written to the parent of in.version_dir,
// so that folder must sit directly in the tools root.
Result install_ytdlp_asset(const AssetInstall& in, const CancelToken& cancel,
                           const InstallOptions& options) {
  std::string digest;
  if (auto d = download_asset(in, cancel, options, digest); !d) return std::unexpected(d.error());
  // The manifest's hash may be written in either case, while digest is always lowercase.
  if (!equals_ignoring_ascii_case(digest, in.asset.sha256)) {
    return std::unexpected(YtdlpError::checksum(in.asset.sha256, digest));
  }

  std::error_code ec;
  // symlink_status removes a link at this name instead of following it. A leftover folder from an
  // earlier attempt is discarded, and mkdir then fails if anything still sits there.
  if (fs::exists(fs::symlink_status(in.version_dir, ec))) {
    if (auto gone = discard_folder(in.version_dir); !gone) {
      return std::unexpected(YtdlpError::io(gone.error()));
    }
  }
  if (::mkdir(in.version_dir.c_str(), 0755) != 0) return std::unexpected(io_last());

  std::string exe_name;
  if (in.asset.kind == AssetKind::zip) {
    auto name = extract_on_worker(in, cancel);
    if (!name) return std::unexpected(name.error());
    exe_name = std::move(*name);
  } else {
    exe_name = std::string(kExecutableName);
    // With the paths ensure_ytdlp gives, .download and the version folder share the tools root, so
    // the rename stays within it.
    if (::rename(in.download_path.c_str(), (in.version_dir / exe_name).c_str()) != 0) {
      return std::unexpected(io_last());
    }
  }
  const fs::path executable = in.version_dir / exe_name;
  // Neither a downloaded file nor a ZIP entry carries an execute bit here.
  if (::chmod(executable.c_str(), 0755) != 0) return std::unexpected(io_last());

  // The markers come only after this check, so a build that does not run is never recorded as
  // newest or installed.
  if (auto s = smoke_test(executable, in.version, cancel, options); !s) {
    return std::unexpected(s.error());
  }

  // .newest holds the highest version accepted so far, which ensure_ytdlp reads to refuse
  // downgrades.
  if (auto w = write_atomically(in.version_dir.parent_path() / ".newest", in.version); !w) {
    return std::unexpected(w.error());
  }
  // Written last, naming the executable inside the version folder.
  if (auto w = write_atomically(in.version_dir / "installed.json", marker_json(Marker{exe_name}));
      !w) {
    return std::unexpected(w.error());
  }
  return executable;
}

Result ensure_ytdlp(const fs::path& data_dir, std::string_view manifest_url,
                    std::string_view public_key, const CancelToken& cancel,
                    const InstallOptions& options) {
  // A stop before any work returns without touching the disk.
  if (cancel.is_cancelled()) return std::unexpected(YtdlpError::cancelled());
  const fs::path root = tools_root(data_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(io_from(ec));

  // Never blocking and never through a link: a FIFO planted under the name
  // would hold the call, and with it stop, removal and exit.
  auto lock_file = open_regular(root / ".lock", O_WRONLY | O_CREAT);
  if (!lock_file) return std::unexpected(YtdlpError::io(lock_file.error()));
  // Shared so that a detached extraction worker can keep holding the lock after this call returns.
  auto lock = std::make_shared<const ToolsLock>(std::move(*lock_file));
  // Tries without blocking, retries at once on EINTR, and otherwise waits options.lock_retry
  // between attempts until the lock is free or cancel fires. Any other error fails.
  while (::flock(lock->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(io_last());
    if (cancel.wait_for(options.lock_retry)) return std::unexpected(YtdlpError::cancelled());
  }

  // Under the lock no other install is discarding anything right now.
  remove_discarded(root);
  auto listing = list_installed(root);
  if (!listing) return std::unexpected(listing.error());

  // Every failure inside this lambda can still fall back to an installed copy below.
  auto update = [&]() -> Result {
    http::ClientOptions client_options;
    client_options.connect_timeout = options.connect_timeout;
    client_options.idle_timeout = options.read_timeout;
    // Only https redirects are followed, and the hop count is limited.
    client_options.redirect_policy = ytdlp_redirect_policy;
    client_options.ca_file = options.ca_file;
    auto client = http::Client::create(client_options);
    if (!client) return std::unexpected(YtdlpError::http(client.error()));

    auto url = Url::parse(manifest_url);
    if (!url) return std::unexpected(YtdlpError::invalid_manifest(url.error().message()));
    if (!is_https(*url))
      return std::unexpected(YtdlpError::invalid_manifest("manifest URL must be https"));
    const Url sig_url = signature_url(*url);

    // Both the manifest and its signature are fetched and checked on their raw bytes before the
    // manifest is parsed.
    auto manifest_bytes = fetch_manifest(*client, url->href(), cancel, options.manifest_timeout);
    if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
    auto sig_bytes = fetch_manifest(*client, sig_url.href(), cancel, options.manifest_timeout);
    if (!sig_bytes) return std::unexpected(sig_bytes.error());
    if (auto v = verify_manifest_signature(*manifest_bytes, *sig_bytes, public_key); !v) {
      return std::unexpected(v.error());
    }
    auto manifest = parse_manifest(*manifest_bytes);
    if (!manifest) return std::unexpected(YtdlpError::invalid_manifest(manifest.error()));
    auto numbers = check_version(manifest->version);
    if (!numbers) return std::unexpected(numbers.error());

    // A missing, oversized or non-UTF-8 .newest leaves newest empty.
    std::string newest;
    if (auto text = read_file(root / ".newest", 64 * 1024); text && is_utf8(*text)) {
      newest = std::move(*text);
    }
    // A true result means .newest is ahead of the manifest's version, so the update is refused as
    // a downgrade.
    if (compare_version_parts(parse_version(newest), *numbers)) {
      return std::unexpected(YtdlpError::downgrade(manifest->version, newest));
    }
    // If the manifest's version is already listed with an executable, that executable is returned
    // without a download. A listed version without one falls through and is reinstalled.
    for (const auto& v : *listing) {
      if (v.numbers == *numbers) {
        if (v.executable) return *v.executable;
        break;
      }
    }

    auto asset = manifest->assets.find(options.platform_key);
    if (asset == manifest->assets.end()) {
      return std::unexpected(YtdlpError::invalid_manifest("no asset for " + options.platform_key));
    }
    auto asset_url = Url::parse(asset->second.url);
    if (!asset_url)
      return std::unexpected(YtdlpError::invalid_manifest(asset_url.error().message()));
    // Checked here because the manifest's signature says nothing about where the asset is hosted,
    // so the URL itself must match the release path.
    if (!is_official_release_url(*asset_url, options.release_host)) {
      return std::unexpected(YtdlpError::invalid_manifest(
          "asset is not an official https release: " + asset_url->href()));
    }

    // The version folder is named after the manifest's version string, and the install receives
    // its own share of the lock.
    AssetInstall install{
        &*client,          asset->second, *asset_url, root / ".download", root / manifest->version,
        manifest->version, lock};
    auto executable = install_ytdlp_asset(install, cancel, options);
    // A stop during the install wins over its result, even a successful one.
    if (cancel.is_cancelled()) return std::unexpected(YtdlpError::cancelled());
    (void)remove_file(install.download_path);
    if (!executable) return std::unexpected(executable.error());
    // Runs only after a successful install, and it is given the new version and the listing taken
    // under the lock.
    prune_versions(root, *numbers, *listing);
    return executable;
  };

  auto result = update();
  if (result) return result;
  // A stop is never answered with an installed copy.
  if (result.error().is_cancelled() || cancel.is_cancelled()) {
    return std::unexpected(YtdlpError::cancelled());
  }
  // Falls back to the first listed version that has an executable, and only prints the update
  // error to stderr.
  for (const auto& v : *listing) {
    if (v.executable) {
      std::fprintf(stderr, "yt-dlp update skipped, using the installed version: %s\n",
                   result.error().message().c_str());
      return *v.executable;
    }
  }
  // Nothing is installed, so the update's own error is returned.
  return result;
}

}  // namespace qmv::ytdlp
