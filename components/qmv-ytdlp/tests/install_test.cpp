/*
 * Runs ensure_ytdlp end to end against a local HTTPS server that serves a signed manifest, its
 * signature and a fake build, with a temporary data folder as the install place. publish serves an
 * asset and a manifest pointing at it, and publish_manifest signs the served body with a key
 * shared by the suite. The tests check the files left under tools_root: version folders,
 * installed.json, .newest, .lock and .download. They also check request counts, when failures are
 * returned and when they fall back to an installed build, the downgrade guard, and behaviour under
 * a held lock, a foreign lock entry and cancellation.
 */
#include "qmv/ytdlp/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "qmv/core/process.hpp"
#include "qmv/core/task.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"
#include "qmv/test/tls.hpp"
#include "ytdlp_fixture.hpp"

namespace qmv::ytdlp {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::sha256_hex;
using test::Signer;

// Builds a shell script that prints the given text and exits with the given code; the installer's
// check runs it with --version. The text sits inside single quotes, so it must not contain one.
std::string fake_build(std::string_view prints, int exit_code = 0) {
  return "#!/bin/sh\necho '" + std::string(prints) + "'\nexit " + std::to_string(exit_code) + "\n";
}

class Installer : public ::testing::Test {
 protected:
  // One signer serves the whole suite, so its key pair is made only once.
  static void SetUpTestSuite() { signer_ = new Signer(); }
  static void TearDownTestSuite() { delete signer_; }

  Installer() {
    options_.release_host = "127.0.0.1:" + std::to_string(server_.port());
    options_.ca_file = tls_.ca_cert;
    options_.smoke_test_timeout = std::chrono::seconds(60);
  }

  std::string asset_path(const std::string& version, const std::string& name = "yt-dlp") {
    return "/yt-dlp/yt-dlp/releases/download/" + version + "/" + name;
  }

  // Serves a signed manifest offering version with the given asset bytes.
  void publish(const std::string& version, const std::string& bytes,
               AssetKind kind = AssetKind::file, std::optional<std::string> sha = std::nullopt,
               std::optional<std::string> url = std::nullopt) {
    // By default the manifest offers only linux-x64, with this asset's address and its real
    // lower-case sha256; the sha and url arguments let a test break one field at a time.
    const std::string path = asset_path(version);
    server_.put(path, bytes);
    nlohmann::json manifest = {{"version", version},
                               {"assets",
                                {{"linux-x64",
                                  {{"url", url.value_or(server_.url(path))},
                                   {"sha256", sha.value_or(sha256_hex(bytes))},
                                   {"kind", kind == AssetKind::zip ? "zip" : "file"}}}}}};
    publish_manifest(manifest.dump());
  }

  // signed_body lets the signature cover bytes other than the ones served, which makes
  // verification fail.
  void publish_manifest(const std::string& body, std::optional<std::string> signed_body = {}) {
    server_.put("/u/ytdlp-manifest.json", body);
    server_.put("/u/ytdlp-manifest.json.sig", signer_->sign(signed_body.value_or(body)));
  }

  // Every call uses the same data folder, manifest address and public key, so each call sees what
  // earlier calls installed.
  std::expected<fs::path, YtdlpError> ensure(const CancelToken& cancel = {}) {
    return ensure_ytdlp(data_, server_.url("/u/ytdlp-manifest.json"), signer_->public_key(), cancel,
                        options_);
  }

  fs::path root() const { return tools_root(data_); }

  static inline Signer* signer_ = nullptr;
  // Members are built in declaration order: data_ and tls_ need dir_, server_ needs tls_, and the
  // constructor body needs server_.
  qmv::test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  qmv::test::TlsFiles tls_ = qmv::test::make_test_certificates(dir_.path());
  qmv::test::HttpServer server_{tls_};
  InstallOptions options_;
};

TEST_F(Installer, FirstRunInstallsTheBuildAndLaterRunsReuseIt) {
  publish("2025.06.30", fake_build("2025.06.30"));
  auto exe = ensure();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, root() / "2025.06.30" / "yt-dlp");
  // The version folder holds the executable and an installed.json naming it; .newest records the
  // version, the lock file remains and the download file is gone.
  EXPECT_EQ(qmv::test::read_all(root() / "2025.06.30" / "installed.json"), R"({"exe":"yt-dlp"})");
  EXPECT_EQ(qmv::test::read_all(root() / ".newest"), "2025.06.30");
  EXPECT_FALSE(fs::exists(root() / ".download"));
  EXPECT_TRUE(fs::exists(root() / ".lock"));
  auto ran = qmv::run(Command(*exe, {"--version"}));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success());

  // The second call fetches the manifest and its signature again but not the asset: two requests
  // each against one.
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *exe);
  EXPECT_EQ(server_.request_count(asset_path("2025.06.30")), 1u);
  EXPECT_EQ(server_.request_count("/u/ytdlp-manifest.json"), 2u);
  EXPECT_EQ(server_.request_count("/u/ytdlp-manifest.json.sig"), 2u);
}

TEST_F(Installer, TheNewBuildInheritsNeitherTheLockNorTheDownload) {
  // A descriptor of .lock in yt-dlp would keep the lock after the call.
  publish("2.0", R"sh(#!/bin/sh
for f in /proc/$$/fd/*; do
  case "$(readlink "$f")" in *.lock|*.download) echo "leaked $f"; exit 7 ;; esac
done
echo 2.0
)sh");
  // The script exits with 7 if any of its open descriptors points at .lock or .download, so a
  // successful install shows neither was passed on to the smoke test.
  auto exe = ensure();
  ASSERT_TRUE(exe) << exe.error().message();
}

TEST_F(Installer, ZipAssetWithUpperCaseChecksum) {
  const std::string zip =
      make_zip({{"yt-dlp_linux", fake_build("1.2")}, {"_internal/lib.so", "x"}});
  std::string sha = sha256_hex(zip);
  // Upper-casing the digest shows that the comparison ignores hex case.
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish("1.2", zip, AssetKind::zip, sha);
  auto exe = ensure();
  ASSERT_TRUE(exe) << exe.error().message();
  // The executable is the zip's root entry yt-dlp_linux, and the rest of the archive is extracted
  // beside it.
  EXPECT_EQ(*exe, root() / "1.2" / "yt-dlp_linux");
  EXPECT_TRUE(fs::exists(root() / "1.2" / "_internal" / "lib.so"));
  EXPECT_EQ(qmv::test::read_all(root() / "1.2" / "installed.json"), R"({"exe":"yt-dlp_linux"})");
  EXPECT_FALSE(fs::exists(root() / ".download"));
}

TEST_F(Installer, UpdatesKeepOneOlderBuild) {
  for (const char* v : {"1.0", "2.0", "3.0"}) {
    publish(v, fake_build(v));
    auto exe = ensure();
    ASSERT_TRUE(exe) << v << ": " << exe.error().message();
    EXPECT_EQ(*exe, root() / v / "yt-dlp");
  }
  // After three updates only the two newest version folders remain.
  EXPECT_FALSE(fs::exists(root() / "1.0"));
  EXPECT_TRUE(fs::exists(root() / "2.0" / "yt-dlp"));
  EXPECT_TRUE(fs::exists(root() / "3.0" / "yt-dlp"));
  EXPECT_EQ(qmv::test::read_all(root() / ".newest"), "3.0");
}

TEST_F(Installer, FailuresWithoutAnInstalledBuildAreReturned) {
  const std::string build = fake_build("2.0");
  struct Case {
    std::function<void()> serve;
    std::string message;
  };
  const std::string manifest_url = server_.url("/u/ytdlp-manifest.json");
  // Nothing is installed in any case, so each error is returned instead of falling back. The cases
  // run in order in one fixture, each replacing the previous manifest, and a build whose --version
  // output is more than the version counts as not running.
  const Case cases[] = {
      {[&] { publish("2.0", build, AssetKind::file, std::string(64, '0')); },
       "yt-dlp sha256 mismatch: expected " + std::string(64, '0') + ", got " + sha256_hex(build)},
      {[&] {
         // The served body says 2.1 while the signature covers 2.0, so verification fails.
         publish_manifest(R"({"version":"2.1","assets":{}})", R"({"version":"2.0","assets":{}})");
       },
       "yt-dlp manifest signature check failed: The signature verification failed"},
      {[&] { publish_manifest(R"({"version":"2.0","assets":{}})"); },
       "invalid yt-dlp manifest: no asset for linux-x64"},
      {[&] { publish_manifest(R"({"version":"v2","assets":{}})"); },
       "invalid yt-dlp manifest: bad version v2"},
      {[&] { publish("2.0", build, AssetKind::file, std::nullopt, "https://example.com/yt-dlp"); },
       "invalid yt-dlp manifest: asset is not an official https release: "
       "https://example.com/yt-dlp"},
      {[&] { publish("2.0", fake_build("yt-dlp 2.0")); },
       "downloaded yt-dlp does not run: --version: exit code: 0, printed yt-dlp 2.0"},
      {[&] { publish("2.0", fake_build("2.0", 1)); },
       "downloaded yt-dlp does not run: --version: exit code: 1, printed 2.0"},
      {[&] {
         // The signature address is then scripted to answer 404, so the error names the .sig
         // address.
         publish("2.0", build);
         server_.put("/u/ytdlp-manifest.json.sig", std::string("gone"));
         qmv::test::Reply missing;
         missing.status = 404;
         server_.script("/u/ytdlp-manifest.json.sig", missing);
       },
       "HTTP status client error (404 Not Found) for url (" + manifest_url + ".sig)"},
  };
  for (const auto& c : cases) {
    c.serve();
    auto r = ensure();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // A failed attempt leaves no .newest, no .download and no installed.json behind.
    EXPECT_FALSE(fs::exists(root() / ".newest"));
    EXPECT_FALSE(fs::exists(root() / ".download"));
    EXPECT_FALSE(fs::exists(root() / "2.0" / "installed.json"));
  }
}

TEST_F(Installer, TruncatedDownloadIsAnHttpError) {
  // About 100 KB of padding makes sure that dropping the connection after 5000 bytes cuts the body
  // short.
  const std::string build = fake_build("2.0") + std::string(100000, '#');
  publish("2.0", build);
  qmv::test::Reply drop;
  drop.drop_after = 5000;
  server_.script(asset_path("2.0"), drop);
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), YtdlpError::Kind::Http);
  // Neither the Http error nor the partial body leaves a version folder.
  EXPECT_FALSE(fs::exists(root() / "2.0"));
}

TEST_F(Installer, FallsBackToTheInstalledBuild) {
  publish("1.0", fake_build("1.0"));
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().message();
  // The new manifest carries a wrong digest; with 1.0 installed, the call returns 1.0 and reports
  // the skipped update on stderr.
  publish("2.0", fake_build("2.0"), AssetKind::file, std::string(64, 'a'));
  testing::internal::CaptureStderr();
  auto fallback = ensure();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, *first);
  EXPECT_EQ(err,
            "yt-dlp update skipped, using the installed version: yt-dlp sha256 mismatch: "
            "expected " +
                std::string(64, 'a') + ", got " + sha256_hex(fake_build("2.0")) + "\n");

  // A refused downgrade falls back the same way and names itself.
  ASSERT_TRUE(atomic_write(root() / ".newest", "3.0"));
  // With .newest claiming 3.0, the offered 2.5 is a downgrade, which also falls back to 1.0.
  publish("2.5", fake_build("2.5"));
  testing::internal::CaptureStderr();
  auto refused = ensure();
  const std::string refused_err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, *first);
  EXPECT_EQ(refused_err,
            "yt-dlp update skipped, using the installed version: refusing yt-dlp 2.5: 3.0 is "
            "already installed\n");
}

TEST_F(Installer, ReinstallsAListedVersionWhoseExecutableIsGone) {
  publish("1.0", fake_build("1.0"));
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().message();
  // With its executable deleted and a stray file added, the listed version no longer counts as
  // installed.
  fs::remove(*first);
  dir_.write("data/tools/yt-dlp/1.0/stray", "left over");
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(fs::exists(*again));
  // The version folder was made afresh.
  EXPECT_FALSE(fs::exists(root() / "1.0" / "stray"));
  // The asset was fetched twice, once for each install.
  EXPECT_EQ(server_.request_count(asset_path("1.0")), 2u);
}

TEST_F(Installer, RefusesADowngrade) {
  fs::create_directories(root());
  ASSERT_TRUE(atomic_write(root() / ".newest", "2025.07.01"));
  publish("2025.06.30", fake_build("2025.06.30"));
  auto r = ensure();
  ASSERT_FALSE(r);
  // No build is installed here, so the refused downgrade is returned rather than falling back.
  EXPECT_EQ(r.error().message(), "refusing yt-dlp 2025.06.30: 2025.07.01 is already installed");

  // A .newest with a line break disables the guard.
  ASSERT_TRUE(atomic_write(root() / ".newest", "2025.07.01\n"));
  auto ok = ensure();
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST_F(Installer, ManifestAddressMustBeHttps) {
  // The error comes from the scheme check, not from a failed connection to port 1.
  auto r = ensure_ytdlp(data_, "http://127.0.0.1:1/m.json", signer_->public_key(), {}, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid yt-dlp manifest: manifest URL must be https");
}

TEST_F(Installer, SmokeTestTimesOut) {
  // A 300 ms limit against a script that sleeps 300 seconds makes the smoke test time out.
  options_.smoke_test_timeout = std::chrono::milliseconds(300);
  publish("2.0", "#!/bin/sh\nsleep 300\n");
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "downloaded yt-dlp does not run: timed out");
}

TEST_F(Installer, ConcurrentCallsInstallOnce) {
  publish("2.0", fake_build("2.0"));
  // Two threads call at the same time; they end up with the same path and a single asset request,
  // so only one of them installed.
  auto a = spawn([&] { return ensure(); });
  auto b = spawn([&] { return ensure(); });
  auto ra = a.join();
  auto rb = b.join();
  // The result of join is checked first, then the expected value it holds.
  ASSERT_TRUE(ra && *ra) << (ra && !*ra ? ra->error().message() : "");
  ASSERT_TRUE(rb && *rb) << (rb && !*rb ? rb->error().message() : "");
  EXPECT_EQ(**ra, **rb);
  EXPECT_EQ(server_.request_count(asset_path("2.0")), 1u);
}

TEST_F(Installer, WaitsForALockHeldByAnotherProcess) {
  publish("2.0", fake_build("2.0"));
  fs::create_directories(root());
  const fs::path ready = dir_ / "locked";
  // The holder touches ready once it owns the lock and keeps the lock while hold exists, so
  // removing hold releases it.
  const fs::path hold = dir_.write("hold", "");
  // flock(1) holds the lock in another process until the test lets go.
  auto holder = Process::start(Command("flock", {(root() / ".lock").string(), "sh", "-c",
                                                 "touch " + ready.string() + "; while [ -e " +
                                                     hold.string() + " ]; do sleep 0.02; done"}));
  ASSERT_TRUE(holder);
  // Waits up to 60 seconds for the holder to take the lock before starting the call.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready));
  auto call = spawn([&] { return ensure(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Still waiting: nothing is fetched before the lock is taken.
  EXPECT_EQ(server_.request_count("/u/ytdlp-manifest.json"), 0u);
  fs::remove(hold);
  auto exe = call.join();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(*exe) << exe->error().message();
  EXPECT_EQ(**exe, root() / "2.0" / "yt-dlp");
  // The holder exits once hold is gone, and it must exit successfully.
  auto status = holder->wait_until(Process::Clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Something other than a file of ours under the lock's name: the call neither
// waits on it nor follows it, and fails at once.
TEST_F(Installer, AForeignEntryAtTheLockOrTheDownloadFailsWithoutWaiting) {
  publish("2.0", fake_build("2.0"));
  fs::create_directories(root());
  struct Case {
    const char* name;
    const char* entry;
    bool fifo;
    std::string message;
  };
  // Opening a FIFO for writing without waiting finds no reader.
  const Case cases[] = {
      {"a FIFO at the lock", ".lock", true, "No such device or address (os error 6)"},
      {"a dangling link at the lock", ".lock", false,
       "Too many levels of symbolic links (os error 40)"},
      {"a FIFO at the download", ".download", true, "No such device or address (os error 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = root() / c.entry;
    // Each case makes its entry afresh and removes it again at the end.
    fs::remove(entry);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    } else {
      // A dangling link makes the call fail with error 40, the kernel's answer to opening a
      // symbolic link without following it.
      fs::create_symlink(dir_ / "elsewhere", entry);
    }
    CancelToken cancel;
    // The 30 second wait keeps the test bounded if the call blocks on the entry.
    auto call = std::async(std::launch::async, [&] { return ensure(cancel); });
    const bool returned = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) {
      // Let the call go, so that the test can end.
      cancel.cancel();
      ::close(::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    auto r = call.get();
    ASSERT_TRUE(returned) << "the call waited on the entry's name";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    fs::remove(entry);
  }
  // The link's target was never created, so the call did not follow the link.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(Installer, StopWhileWaitingForTheLock) {
  publish("2.0", fake_build("2.0"));
  fs::create_directories(root());
  // The test holds the lock through its own open file description. flock locks belong to the
  // description, so the installer's separate open in this same process still has to wait.
  int fd = ::open((root() / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  CancelToken cancel;
  auto call = spawn([&] { return ensure(cancel); });
  // Cancelling after 250 ms stops the call while it waits, before any manifest request.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  cancel.cancel();
  auto r = call.join();
  ::close(fd);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_EQ(server_.request_count("/u/ytdlp-manifest.json"), 0u);
}

TEST_F(Installer, StopDuringTheDownloadIsNeverAFallback) {
  publish("1.0", fake_build("1.0"));
  ASSERT_TRUE(ensure());
  publish("2.0", fake_build("2.0") + std::string(200000, '#'));
  qmv::test::Reply slow;
  // After 1000 bytes the asset stalls for 30 seconds, so the call is mid-download when it is
  // cancelled.
  slow.stall_after = 1000;
  slow.stall_for = std::chrono::seconds(30);
  server_.script(asset_path("2.0"), slow);
  CancelToken cancel;
  auto call = spawn([&] { return ensure(cancel); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the asset request has begun, so the cancel lands during the download.
  while (server_.request_count(asset_path("2.0")) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel.cancel();
  auto r = call.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is_cancelled());
  // Cancellation comes back as an error rather than a fallback to 1.0, and .newest still names
  // 1.0.
  EXPECT_EQ(qmv::test::read_all(root() / ".newest"), "1.0");
}

}  // namespace
}  // namespace qmv::ytdlp
