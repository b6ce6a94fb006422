// The app killed with SIGKILL at random points while direct downloads, a
// conversion, a yt-dlp run and a recording are under way: none of its
// children may outlive it, and the next start must find every item in a
// state it can explain, no damaged file and nothing left over.
//
// A run's seeds come from QMV_KILL_SEEDS ("7,8,9") when set, for longer
// runs by hand; otherwise a few fixed ones.

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmv/core/process.hpp"
#include "qmv/test/fake_tool.hpp"
#include "qmv/test/processes.hpp"

namespace qmv::engine::testing {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::ServedFile;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes that differ at every offset, so that a misplaced range shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

bool make_media(const fs::path& path, bool video, double seconds, const std::string& format) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"});
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  args.insert(args.end(), {"-t", std::to_string(seconds)});
  if (video) args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264"});
  args.insert(args.end(), {"-c:a", "aac", "-f", format, "file:" + path.string()});
  auto r = run(Command("/usr/bin/ffmpeg", args));
  return r && r->status.success();
}

// A file ffprobe reads through to a duration.
bool decodes(const fs::path& path) {
  Command command("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                              "file:" + path.string()});
  command.out = Stdio::pipe;
  auto r = run(command);
  return r && r->status.success() && std::atof(r->out.bytes().c_str()) > 0;
}

// Every live process whose environment carries the mark: the host's
// children and theirs inherit it.
std::vector<pid_t> marked_processes(const std::string& mark) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string env = read_file(fs::path("/proc") / e->d_name / "environ");
    std::string_view entries(env);
    bool marked = false;
    while (!entries.empty() && !marked) {
      auto nul = entries.find('\0');
      marked = entries.substr(0, nul) == mark;
      entries.remove_prefix(nul == std::string_view::npos ? entries.size() : nul + 1);
    }
    if (marked && !qmv::test::process_gone(static_cast<pid_t>(pid)))
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

std::vector<unsigned> seeds() {
  std::vector<unsigned> out;
  if (const char* text = std::getenv("QMV_KILL_SEEDS")) {
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
      if (!part.empty()) out.push_back(static_cast<unsigned>(std::stoul(part)));
  }
  if (out.empty()) out = {1, 2, 3, 4, 5, 6};
  return out;
}

// What the backend and the media server hand out, the same for every run.
class World {
 public:
  World() {
    media_dir_ = dir_.path() / "media";
    fs::create_directories(media_dir_);
    one_ = pattern(3 << 20, 11);
    two_ = pattern(2 << 20, 12);
    three_ = pattern(1 << 20, 13);
    EXPECT_TRUE(make_media(media_dir_ / "tune.m4a", false, 120, "mp4"));
    EXPECT_TRUE(make_media(media_dir_ / "live.flv", true, 120, "flv"));
    auto& server = backend.server();
    // About two seconds for each download: long enough to be killed in.
    Reply slow;
    slow.chunk_size = 64 * 1024;
    slow.trickle = 40ms;
    server.put("/media/one.mp4", ServedFile{one_, "\"one\"", "", "video/mp4"});
    server.put("/media/two.mp4", ServedFile{two_, "\"two\"", "", "video/mp4"});
    server.put("/media/three.mp4", ServedFile{three_, "\"three\"", "", "video/mp4"});
    server.put("/media/tune.m4a",
               ServedFile{read_file(media_dir_ / "tune.m4a"), "\"tune\"", "", "audio/mp4"});
    for (const char* path :
         {"/media/one.mp4", "/media/two.mp4", "/media/three.mp4", "/media/tune.m4a"})
      server.always(path, slow);
    // A broadcast that goes on far longer than any run.
    Reply live;
    live.chunk_size = 8 * 1024;
    live.trickle = 100ms;
    server.put("/media/live.flv",
               ServedFile{read_file(media_dir_ / "live.flv"), "", "", "video/x-flv"});
    server.always("/media/live.flv", live);

    server.on(backend.path(test::BackendCall::resolve),
              [this](const httplib::Request& request, httplib::Response& response) {
                auto url = Json::parse(request.body, nullptr, false).value("url", "");
                Json data;
                if (url.ends_with("/page")) {
                  data = test::PageAnswer{url, std::nullopt}.data();
                } else {
                  test::DirectAnswer answer;
                  answer.url = backend.server().url("/media" + url.substr(url.rfind('/')));
                  answer.ext = url.ends_with(".m4a") ? "m4a" : "mp4";
                  data = answer.data();
                }
                response.set_content(Json{{"data", data}}.dump(), "application/json");
              });
    test::LiveAnswer live_answer;
    live_answer.title = "broadcast";
    live_answer.nickname = "host";
    live_answer.streams = {{server.url("/media/live.flv"), "flv", {}}};
    backend.answer_live(live_answer);

    // Prints a line as yt-dlp does, then works on until it is stopped, with
    // a program of its own running beside it as yt-dlp's ffmpeg does.
    ytdlp_ = test::write_script(dir_.path(), "yt-dlp",
                                "echo '[download] Destination: page.mp4'\nsleep 1000 &\nwait\n");
  }

  // The items every first start queues, with the limit that lets four
  // downloads run and keeps the fifth waiting (a recording needs no slot).
  std::vector<std::string> items() const {
    return {"video:https://example.com/one.mp4:max:one",
            "video:https://example.com/two.mp4:max:two",
            "audio:https://example.com/tune.m4a:mp3:tune",
            "video:https://example.com/page:max:page",
            "live:https://live.example.com/channel:max:channel",
            "video:https://example.com/three.mp4:max:three"};
  }

  // The source bytes of a finished direct download, by its title.
  const std::string* source(std::string_view title) const {
    if (title == "one") return &one_;
    if (title == "two") return &two_;
    if (title == "three") return &three_;
    return nullptr;
  }

  const fs::path& ytdlp() const { return ytdlp_; }

  test::FakeBackend backend;

 private:
  test::TempDir dir_;
  fs::path media_dir_;
  fs::path ytdlp_;
  std::string one_, two_, three_;
};

// Made once for all seeds: the media take a moment to make.
std::unique_ptr<World>& shared_world() {
  static std::unique_ptr<World> w;
  return w;
}

World& world() {
  return *shared_world();
}

// Starts the host over folder; returns once it has queued its items.
std::expected<Process, std::string> start_host(const fs::path& folder, const std::string& mark,
                                               bool first) {
  Command command(QMV_ENGINE_HOST,
                  {folder.string(), world().backend.base(), world().ytdlp().string(), "4"});
  if (first)
    for (const auto& item : world().items()) command.arg(item);
  auto eq = mark.find('=');
  command.env = {{mark.substr(0, eq), mark.substr(eq + 1)}};
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  auto host = Process::start(command);
  if (!host) return std::unexpected(host.error().message());
  bool ready = false;
  host->read_stdout(line_reader([&](std::string_view line) { ready = ready || line == "ready"; }));
  ByteTail err;
  host->read_stderr(tail_reader(err));
  const auto give_up = Clock::now() + kLongWait;
  while (!ready && Clock::now() < give_up) {
    auto ended = host->wait_until(Clock::now() + 20ms);
    if (ended) return std::unexpected("the host ended: " + ended->text() + ": " + err.bytes());
  }
  if (!ready) return std::unexpected("the host did not get ready: " + err.bytes());
  // Its outputs are drained by later waits; what it writes from now on is dropped.
  host->read_stdout({});
  host->read_stderr({});
  return std::move(*host);
}

// What recovery must remove from the download folder: yt-dlp work folders,
// and for every side file of an interrupted download the side file, its
// partial file and ffmpeg's temporary outputs beside them. A partial file
// without a side file (a kill between creating the two) is not among them.
std::vector<fs::path> leftovers(const fs::path& downloads) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(downloads, ec)) {
    const std::string name = path_to_text(entry.path().filename());
    if (name.starts_with(".qmv-ytdlp-") && entry.is_directory()) out.push_back(entry.path());
    if (!name.ends_with(".part.meta") || !read_file(entry.path()).starts_with("qmv-fetch 1\n"))
      continue;
    const std::string part = name.substr(0, name.size() - std::string_view(".meta").size());
    out.push_back(entry.path());
    out.push_back(downloads / part);
    for (const auto& other : fs::directory_iterator(downloads, ec)) {
      if (path_to_text(other.path().filename()).starts_with(part + ".muxing."))
        out.push_back(other.path());
    }
  }
  return out;
}

class Kill : public ::testing::TestWithParam<unsigned> {
 protected:
  static void SetUpTestSuite() { shared_world() = std::make_unique<World>(); }
  static void TearDownTestSuite() { shared_world().reset(); }
};

TEST_P(Kill, NothingOutlivesTheAppAndTheNextStartCleansUp) {
  World& w = world();
  test::TempDir dir;
  const fs::path downloads = dir / "Downloads";
  const std::string mark =
      "QMV_KILL_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(GetParam());
  std::mt19937 random(GetParam());
  std::uniform_int_distribution<int> delay_ms(0, 3000);

  // Killed twice: the second start recovers from the first kill, then runs
  // on what it re-admitted.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto interrupted = leftovers(downloads);
    auto host = start_host(dir.path(), mark, round == 0);
    ASSERT_TRUE(host.has_value()) << host.error();
    // Recovery has run once the host is ready. What it re-admits cannot
    // reuse these names: an item that left them behind failed, and only
    // queued items run again.
    std::error_code gone;
    for (const auto& path : interrupted) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path, gone))) << path << " left after recovery";
    }
    const pid_t host_pid = host->pid();
    auto children = [&] {
      auto all = marked_processes(mark);
      std::erase(all, host_pid);
      return all;
    };
    // The first run is killed once its work is under way; a later one may
    // have nothing left to start.
    const auto give_up = Clock::now() + kLongWait;
    while (round == 0 && children().empty() && Clock::now() < give_up) {
      ASSERT_FALSE(host->wait_until(Clock::now() + 10ms).has_value()) << "the host ended";
    }
    auto until = Clock::now() + std::chrono::milliseconds(delay_ms(random));
    while (Clock::now() < until) {
      auto ended = host->wait_until(until);
      ASSERT_FALSE(ended.has_value()) << "the host ended: " << ended->text();
    }
    const auto children_before = children().size();
    if (round == 0) {
      EXPECT_GT(children_before, 0u) << "nothing under way when killed";
    }
    ASSERT_TRUE(host->kill().has_value());
    const auto killed_at = Clock::now();
    std::vector<pid_t> left = children();
    while (!left.empty() && Clock::now() - killed_at < 2s) {
      std::this_thread::sleep_for(20ms);
      left = children();
    }
    EXPECT_TRUE(left.empty()) << left.size() << " of " << children_before
                              << " children of the killed app still run";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    (void)host->wait();
  }

  // The next start: opening the store repairs what was running.
  {
    auto store = Store::open(dir / "qmv.db");
    ASSERT_TRUE(store.has_value());
    auto items = store->list_items(1000, 0, std::nullopt);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), w.items().size());
    for (const auto& item : *items) {
      const std::string& title = item.title;
      SCOPED_TRACE(title);
      switch (item.status) {
        case ItemStatus::queued:
          EXPECT_NE(item.kind, Kind::live) << "a recording starts at once";
          break;
        case ItemStatus::failed:
          EXPECT_EQ(item.error, std::optional<std::string>(std::string(kInterruptedText)));
          break;
        case ItemStatus::done: {
          ASSERT_TRUE(item.file_path.has_value());
          const fs::path saved = *item.file_path;
          EXPECT_EQ(saved.parent_path(), downloads);
          if (const std::string* source = w.source(title)) {
            EXPECT_TRUE(read_file(saved) == *source) << saved << " differs from its source";
          } else {
            EXPECT_EQ(title, "tune");
            EXPECT_TRUE(decodes(saved)) << saved;
          }
          EXPECT_EQ(item.size_bytes, static_cast<std::int64_t>(fs::file_size(saved)));
          break;
        }
        default:
          ADD_FAILURE() << "status " << static_cast<int>(item.status) << " after a kill";
      }
      if (item.kind == Kind::live || title == "page") {
        EXPECT_NE(item.status, ItemStatus::done) << "cannot have ended by itself";
      }
    }
  }

  // Recovery, with stand-in workers so that what it re-admits touches no file.
  const auto to_remove = leftovers(downloads);
  {
    auto store = Store::open(dir / "qmv.db");
    ASSERT_TRUE(store.has_value());
    auto api = ApiClient::create(w.backend.base());
    ASSERT_TRUE(api.has_value());
    EngineConfig config{std::move(*store), std::move(*api)};
    config.data_dir = dir / "data";
    config.default_output_dir = downloads;
    config.ffmpeg_path = "/usr/bin/ffmpeg";
    auto engine = Engine::create(std::move(config), EngineOptions{.workers = quiet_workers()});
    ASSERT_TRUE(engine->recover().has_value());
    engine->shutdown();
    const auto give_up = Clock::now() + kLongWait;
    while (engine.use_count() > 1 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  }

  std::error_code ec;
  for (const auto& path : to_remove) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << path << " left after recovery";
  }
  for (const auto& entry : fs::directory_iterator(downloads, ec)) {
    const std::string name = path_to_text(entry.path().filename());
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.starts_with(".qmv-ytdlp-")) << "left after recovery";
    // Work in progress rather than a finished file: a recording's work
    // folder and what a download had begun (and recovery may keep).
    if (name.ends_with(".recording") || name.find(".part") != std::string::npos) continue;
    ASSERT_TRUE(entry.is_regular_file());
    // A finished file, whether or not its item got to say so.
    EXPECT_GT(entry.file_size(), 0u) << "an empty final file";
    const std::string title = path_to_text(entry.path().stem());
    if (const std::string* source = w.source(title)) {
      EXPECT_TRUE(read_file(entry.path()) == *source) << "differs from its source";
    } else {
      EXPECT_EQ(title, "tune");
      EXPECT_TRUE(decodes(entry.path()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Kill, ::testing::ValuesIn(seeds()));

}  // namespace
}  // namespace qmv::engine::testing
