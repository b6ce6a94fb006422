/*
 * Tests the setup layer. The first tests cover the helpers that turn an updater endpoint and an
 * environment value into a manifest URL and an API base. Next come setup_values, which derives
 * folders and updater settings from PlatformDirs, and setup_engine, which takes the data-folder
 * lock, opens the store and builds the engine in a fixed order. The rest covers DataLock's
 * cross-process file locking and the shipped app configuration. Every test works in its own
 * TempDir, and each engine setup gets a separate data folder because a successful or failed setup
 * keeps its lock.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app_config.hpp"
#include "qmv/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace qmv::app;

// Every occurrence is replaced, not only a trailing one: the doubled path in the second case comes
// out with both parts rewritten. Text with no match, including the empty string, passes through
// unchanged.
TEST(SetupHelpers, ManifestUrlReplacesEveryLatestJson) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u.example/desktop/latest.json", "https://u.example/desktop/ytdlp-manifest.json"},
      {"https://u.example/latest.json/latest.json",
       "https://u.example/ytdlp-manifest.json/ytdlp-manifest.json"},
      {"https://u.example/feed.json", "https://u.example/feed.json"},
      {"latest.jsonlatest.json", "ytdlp-manifest.jsonytdlp-manifest.json"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ytdlp_manifest_url(c.in), c.out) << c.in;
}

TEST(SetupHelpers, JsonStrOrEmptyTakesOnlyStrings) {
  EXPECT_EQ(json_str_or_empty(json("abc")), "abc");
  // Each non-string kind gives the empty string rather than failing, so callers cannot tell a
  // missing value from a wrong type.
  for (const auto& v : {json(nullptr), json(1), json(true), json::array({"x"}), json::object()}) {
    EXPECT_EQ(json_str_or_empty(v), "") << v.dump();
  }
}

TEST(SetupHelpers, ApiBaseUrlTrimsAndFallsBack) {
  const std::string builtin = "https://api.harbinfold.app/api/v1";
  struct Case {
    const char* env;
    std::string expected;
  } cases[] = {
      {nullptr, builtin},
      {"", builtin},
      {" \t\n ", builtin},
      {"\xe3\x80\x80\xc2\xa0", builtin},  // ideographic space and no-break space only
      {"  http://127.0.0.1:9/api/ \n", "http://127.0.0.1:9/api/"},
      {"\xe2\x80\xa8http://h/x\xe3\x80\x80", "http://h/x"},
      {"http://a b", "http://a b"},
      {"http://h/\xff", builtin},         // not UTF-8: as if unset
      {"\xed\xa0\x80http://h", builtin},  // a surrogate is not UTF-8 either
  };
  // Trimming applies only at the ends, with Unicode whitespace as well as ASCII, so an inner space
  // survives. An unset, blank or non-UTF-8 value falls back to the built-in base.
  for (const auto& c : cases)
    EXPECT_EQ(api_base_url(c.env), c.expected) << (c.env ? c.env : "unset");
}

PlatformDirs dirs_in(const qmv::test::TempDir& tmp) {
  // The fields are, in order, the data, downloads, home and resource folders. Home is the temp
  // root itself, which the downloads fallback below relies on.
  return PlatformDirs{tmp / "data", tmp / "Downloads", tmp.path(), tmp / "bin"};
}

TEST(SetupValues, ShippedConfiguration) {
  qmv::test::TempDir tmp;
  auto config = app_config();
  // A null environment value means the built-in API base is expected.
  auto v = setup_values(dirs_in(tmp), config.plugin_section("updater"), nullptr);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->data_dir, tmp / "data");
  EXPECT_EQ(v->database_path, tmp / "data" / "qmv.db");
  EXPECT_EQ(v->api_base, "https://api.harbinfold.app/api/v1");
  EXPECT_TRUE(v->manifest_url.starts_with("https://"));
  EXPECT_TRUE(v->manifest_url.ends_with("/ytdlp-manifest.json")) << v->manifest_url;
  EXPECT_EQ(v->default_output_dir, tmp / "Downloads" / "QMV_Downloads");
  // setup_values only computes paths, so the output folder must not be created yet.
  EXPECT_FALSE(fs::exists(v->default_output_dir));

  // The key is the base64 text of a minisign public-key file.
  ASSERT_EQ(v->updater_pubkey.size(), 152u);
  // The decoded form is never longer than its base64 text, so a buffer of that size is enough. len
  // receives the real length, and the string is then cut to it.
  std::string decoded(v->updater_pubkey.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              v->updater_pubkey.c_str(), v->updater_pubkey.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: ")) << decoded;
  EXPECT_TRUE(decoded.ends_with("\n"));
}

TEST(SetupValues, UpdaterSectionVariants) {
  qmv::test::TempDir tmp;
  // A missing section is the only error here. Malformed fields inside a present section yield
  // empty strings instead.
  EXPECT_EQ(setup_values(dirs_in(tmp), std::nullopt, nullptr).error(), "no updater configuration");
  struct Case {
    const char* section;
    const char* manifest;
    const char* key;
  } cases[] = {
      {R"({"pubkey":"K"})", "", "K"},
      {R"({"endpoints":[],"pubkey":"K"})", "", "K"},
      {R"({"endpoints":[7,"https://h/latest.json"]})", "", ""},
      {R"({"endpoints":"https://h/latest.json"})", "", ""},
      {R"({"endpoints":["https://h/latest.json","https://x/latest.json"],"pubkey":3})",
       "https://h/ytdlp-manifest.json", ""},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) {
    // Only the first endpoint counts. A non-string first entry (7) gives an empty manifest URL
    // rather than falling through to the next entry, and a non-string pubkey gives an empty key.
    auto v = setup_values(dirs_in(tmp), json::parse(c.section), " http://h ");
    ASSERT_TRUE(v) << c.section;
    EXPECT_EQ(v->manifest_url, c.manifest) << c.section;
    EXPECT_EQ(v->updater_pubkey, c.key) << c.section;
    EXPECT_EQ(v->api_base, "http://h");
  }
}

TEST(SetupValues, FolderFallbacksAndFailures) {
  qmv::test::TempDir tmp;
  auto updater = std::optional<json>(json::object());

  auto no_downloads = dirs_in(tmp);
  no_downloads.downloads_dir = std::unexpected(std::string("unknown path"));
  // With no downloads folder, the default output goes under home/Downloads.
  auto v = setup_values(no_downloads, updater, nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->default_output_dir, tmp.path() / "Downloads" / "QMV_Downloads");

  no_downloads.home_dir.reset();
  // With neither folder known, the error is the downloads folder's own text.
  EXPECT_EQ(setup_values(no_downloads, updater, nullptr).error(), "unknown path");

  auto no_data = dirs_in(tmp);
  no_data.data_dir = std::unexpected(std::string("unknown path"));
  EXPECT_EQ(setup_values(no_data, updater, nullptr).error(), "unknown path");

  EXPECT_EQ(home_downloads_dir(fs::path("/home/u"), "ignored").value(), "/home/u/Downloads");
}

// Whether another open of the lock file would have to wait.
bool lock_is_held(const fs::path& lock_file) {
  // A fresh open gives a new open file description, so flock contends with the held lock even
  // inside this process. LOCK_NB keeps the probe from blocking, and a missing file counts as not
  // held.
  int fd = ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

SetupInputs inputs_in(const qmv::test::TempDir& tmp, std::string_view name) {
  SetupInputs in;
  // The hook keeps its lock for good: every call gets a data folder of its own.
  in.dirs = PlatformDirs{tmp / name, tmp / "Downloads", tmp.path(), tmp / "bin"};
  in.updater = app_config().plugin_section("updater");
  // The padding and newline check that setup trims the environment value.
  in.api_env = " http://127.0.0.1:9/api/v1\n";
  return in;
}

TEST(SetupHook, BuildsTheEngineAndKeepsTheLock) {
  qmv::test::TempDir tmp;
  auto engine = setup_engine(inputs_in(tmp, "data"));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(lock_is_held(tmp / "data" / "qmv.lock"));
  EXPECT_EQ(fs::file_size(tmp / "data" / "qmv.lock"), 0u);
  EXPECT_TRUE(fs::is_regular_file(tmp / "data" / "qmv.db"));
  const auto& c = (*engine)->config();
  EXPECT_EQ(c.data_dir, tmp / "data");
  // The tool path is built under the resource folder's runtime/bin.
  EXPECT_EQ(c.ffmpeg_path, tmp / "bin" / "runtime" / "bin" / "ffmpeg");
  EXPECT_EQ(c.default_output_dir, tmp / "Downloads" / "QMV_Downloads");
  EXPECT_FALSE(fs::exists(c.default_output_dir));
  EXPECT_TRUE(c.manifest_url.ends_with("/ytdlp-manifest.json")) << c.manifest_url;
  EXPECT_EQ(c.updater_pubkey.size(), 152u);
  (*engine)->shutdown();
}

TEST(SetupHook, FailuresComeInTheOrderOfTheSteps) {
  qmv::test::TempDir tmp;

  auto no_data = inputs_in(tmp, "unused");
  no_data.dirs.data_dir = std::unexpected(std::string("unknown path"));
  // A missing data folder fails before any lock file can be created.
  EXPECT_EQ(setup_engine(std::move(no_data)).error(), "unknown path");

  // The lock comes first: it is taken, and kept, even when a later step fails.
  auto no_updater = inputs_in(tmp, "a");
  no_updater.updater.reset();
  EXPECT_EQ(setup_engine(std::move(no_updater)).error(), "no updater configuration");
  EXPECT_TRUE(lock_is_held(tmp / "a" / "qmv.lock"));
  EXPECT_FALSE(fs::exists(tmp / "a" / "qmv.db"));

  // The store is opened before the resource folder is looked up.
  auto no_resources = inputs_in(tmp, "b");
  no_resources.dirs.resource_dir = std::unexpected(std::string("unknown path"));
  // The database file existing after this failure shows the store step ran before the resource
  // lookup.
  EXPECT_EQ(setup_engine(std::move(no_resources)).error(), "unknown path");
  EXPECT_TRUE(fs::exists(tmp / "b" / "qmv.db"));

  // A database from a newer program stops the setup with the store's text.
  fs::create_directories(tmp / "c");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "c" / "qmv.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto newer = inputs_in(tmp, "c");
  // The resource folder is also unknown, so getting the schema error proves the version check
  // fails before the resource lookup is reached.
  newer.dirs.resource_dir = std::unexpected(std::string("unknown path"));
  EXPECT_EQ(setup_engine(std::move(newer)).error(), "database schema 99 is newer than this app");

  // The parent of the data folder is a regular file, so creating the folder fails with an OS error
  // whose code ends the text.
  tmp.write("d", "a regular file where the data folder must be");
  auto blocked = inputs_in(tmp, "d/data");
  auto error = setup_engine(std::move(blocked)).error();
  EXPECT_TRUE(error.ends_with("(os error 20)")) << error;
}

TEST(DataLock, CreatesFolderAndKeepsFileContent) {
  qmv::test::TempDir tmp;
  auto dir = tmp / "a" / "b";
  {
    auto lock = DataLock::acquire(dir);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(fs::is_regular_file(dir / "qmv.lock"));
    EXPECT_EQ(fs::file_size(dir / "qmv.lock"), 0u);
    EXPECT_TRUE(fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
  }
  // Pre-existing content must survive, which shows acquire neither truncates nor rewrites the
  // file.
  tmp.write("a/b/qmv.lock", "kept");
  auto again = DataLock::acquire(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(qmv::test::read_all(dir / "qmv.lock"), "kept");
}

// A FIFO would hold the start forever; a link would put the lock elsewhere.
TEST(DataLock, RefusesWhatIsNotARegularFileWithoutWaiting) {
  qmv::test::TempDir tmp;
  fs::create_directories(tmp / "fifo");
  ASSERT_EQ(::mkfifo((tmp / "fifo" / "qmv.lock").c_str(), 0644), 0);
  fs::create_directories(tmp / "link");
  fs::create_symlink(tmp / "elsewhere", tmp / "link" / "qmv.lock");
  // The text names the file, so that the user has a lead.
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "No such device or address (os error 6)"},
      {"link", "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [dir, text] : cases) {
    SCOPED_TRACE(dir);
    const fs::path folder = tmp / dir;
    // Acquiring on another thread with a 30-second limit turns a hang into a failure instead of a
    // stuck test.
    auto acquiring = std::async(std::launch::async, [&] { return DataLock::acquire(folder); });
    const bool returned = acquiring.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Let a waiting open go (the reader stays open until it has), so that the
    // test can end.
    int reader =
        returned ? -1 : ::open((folder / "qmv.lock").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    auto lock = acquiring.get();
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(returned) << "the start waited on the lock file";
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), (tmp / dir / "qmv.lock").string() + ": " + text);
  }
  // The link target was never created, so acquire did not follow the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "elsewhere")));
}

TEST(DataLock, FolderThatIsAFileFails) {
  qmv::test::TempDir tmp;
  tmp.write("file", "x");
  auto lock = DataLock::acquire(tmp / "file" / "data");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().ends_with("(os error 20)")) << lock.error();
}

TEST(DataLock, SecondProcessWaitsUntilTheFirstLetsGo) {
  qmv::test::TempDir tmp;
  auto held = std::make_optional(DataLock::acquire(tmp.path()));
  ASSERT_TRUE(*held);

  // Another process cannot take the lock while it is held...
  pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    ::close((*held)->fd());
    int fd = ::open((tmp / "qmv.lock").c_str(), O_WRONLY);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // ...and one that asks for it waits, then continues once it is released.
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    // A started program would not have the descriptor (close-on-exec); the
    // forked copy shares the lock and must drop it.
    ::close((*held)->fd());
    _exit(DataLock::acquire(tmp.path()) ? 0 : 1);
  }
  // After 200 ms a still-running waiter shows acquire blocks on a held lock. WNOHANG returns 0
  // while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the waiter got a held lock";
  // Destroying the DataLock releases the lock, so the waiter can take it and exit with 0.
  held.reset();
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AppConfig, ShippedValues) {
  auto c = app_config();
  EXPECT_EQ(c.product_name, "Harbinfold");
  EXPECT_EQ(c.identifier, "com.harbinfold");
  EXPECT_EQ(c.package_version.major, 1u);
  EXPECT_EQ(c.package_version.minor, 1u);
  EXPECT_EQ(c.package_version.patch, 0u);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "QMV \xe2\x80\x94 Harbinfold");
  EXPECT_EQ(c.window.width, 1100);
  EXPECT_EQ(c.window.height, 780);
  EXPECT_EQ(c.window.min_width, 400);
  EXPECT_EQ(c.window.min_height, 480);
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
            "connect-src 'none'; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'; form-action 'none'");
  EXPECT_EQ(c.csp_no_extend, std::vector<std::string>{"style-src"});
  auto updater = c.plugin_section("updater");
  ASSERT_TRUE(updater);
  // ordered_json keeps keys in file order, so begin() is the first key as written.
  EXPECT_EQ(updater->begin().key(), "endpoints");
  EXPECT_EQ(updater->size(), 2u);
  EXPECT_FALSE(c.plugin_section("shell"));
}

// The page shows the version of its package.json, and the program sends its
// own to the backend and the media servers: they are one version.
TEST(AppConfig, VersionIsThePagesVersion) {
  // QMV_SOURCE_DIR points at the source tree. A missing version falls back to an empty string,
  // which fails unless the config's version is empty too.
  auto package =
      json::parse(qmv::test::read_all(fs::path(QMV_SOURCE_DIR) / "web" / "package.json"));
  EXPECT_EQ(package.value("version", std::string()), app_config().version);
}

TEST(AppConfig, SemverParsing) {
  EXPECT_TRUE(parse_semver("10.0.3"));
  // The rejects cover too few or too many parts, a leading zero, non-digits, an empty part, an
  // empty string and a bare trailing hyphen.
  for (const char* bad : {"1.1", "1.1.0.0", "1.01.0", "a.b.c", "1..0", "", "1.1.0-"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
