// A download killed with SIGKILL at random points, then run again over the
// same output, must continue from the bytes the killed run left and end
// with the source's bytes and nothing else left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flow_fixture.hpp"
#include "qmv/core/process.hpp"
#include "qmv/fetch/part_file.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stall limit is far above what a busy machine can hold a loopback
// transfer back: stalls are not what this test is about.
Command fetch_once(const std::string& url, const fs::path& output) {
  Command command(QMV_FETCH_ONCE,
                  {"--stall-ms", "10000", "--backoff-ms", "20", url, output.string()});
  command.err = Stdio::pipe;
  return command;
}

// A run to its end, with what it wrote to standard error for the failure message.
::testing::AssertionResult runs_to_success(const std::string& url, const fs::path& output) {
  RunLimits limits;
  limits.deadline = Clock::now() + 120s;
  auto ran = run(fetch_once(url, output), limits);
  if (!ran)
    return ::testing::AssertionFailure() << "the run did not finish: " << ran.error().message();
  if (!ran->status.success()) {
    return ::testing::AssertionFailure() << ran->status.text() << ": " << ran->err.bytes();
  }
  return ::testing::AssertionSuccess();
}

// Where a run started now must continue: for every partial file whose side
// file it can use, the file's length (the last byte again once the file is
// complete). None where the run has to start from byte 0.
std::set<std::uint64_t> resume_points(const fs::path& folder, const std::string& url) {
  std::set<std::uint64_t> points;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.path().filename().string().ends_with(".part")) continue;
    auto meta = read_part_meta(e.path(), url);
    if (!meta) continue;
    std::uint64_t length = fs::file_size(e.path());
    if (meta->total) length = *meta->total == 0 ? 0 : std::min(length, *meta->total - 1);
    if (length > 0) points.insert(length);
  }
  return points;
}

class Crash : public ::testing::TestWithParam<unsigned> {};

TEST_P(Crash, KilledRunsAreContinuedByTheNextOne) {
  qmv::test::HttpServer server;
  qmv::test::TempDir dir;
  // Several write-back steps long, so kills also land while one is in flight.
  const std::string content = test::pattern(12 << 20, GetParam());
  server.put("/v", qmv::test::ServedFile{content, "\"v1\"", "", "video/mp4"});
  qmv::test::Reply slow;
  slow.chunk_size = 256 * 1024;
  slow.trickle = 15ms;  // about 0.7 s for the whole file
  server.always("/v", slow);
  const fs::path output = dir / "out" / "video.mp4";

  std::mt19937 random(GetParam());
  std::uniform_int_distribution<int> delay_ms(5, 600);
  bool finished = false;
  int kills = 0;
  // What the kills left for the next run: the points it must continue from,
  // and how many runs may start from byte 0 (the first, and each that finds
  // no usable partial file).
  std::set<std::uint64_t> expected_points;
  std::size_t fresh_starts = 1;
  for (int run = 0; run < 6 && !finished; ++run) {
    auto proc = Process::start(fetch_once(server.url("/v"), output));
    ASSERT_TRUE(proc) << proc.error().message();
    ByteTail err;
    proc->read_stderr(tail_reader(err));
    auto status = proc->wait_until(Clock::now() + std::chrono::milliseconds(delay_ms(random)));
    if (status) {
      ASSERT_TRUE(status->success()) << status->text() << ": " << err.bytes();
      finished = true;
    } else {
      proc->kill_tree();
      ++kills;
      auto points = resume_points(output.parent_path(), server.url("/v"));
      if (points.empty()) ++fresh_starts;
      expected_points.insert(points.begin(), points.end());
    }
  }
  if (!finished) {
    ASSERT_TRUE(runs_to_success(server.url("/v"), output));
  }

  // A kill that lands after the file was placed but before the run ended
  // leaves a finished file; the next run then saves a second copy beside it.
  // Whatever is there must be whole, and no partial or side file may remain.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(output.parent_path())) files.push_back(e.path());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    auto name = f.filename().string();
    EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".meta") ||
                 name.find(".muxing.") != std::string::npos)
        << name;
    EXPECT_TRUE(qmv::test::read_all(f) == content) << name << " differs from the source";
  }
  EXPECT_TRUE(fs::exists(output));

  // Each run that found bytes of an earlier one asked only for the rest,
  // from exactly where they end, and no run asked from anywhere else. A run
  // killed before its request went out leaves the same point to the next.
  std::set<std::uint64_t> asked_points;
  std::size_t from_start = 0;
  for (const auto& r : server.requests_for("/v")) {
    auto range = r.header("Range");
    if (!range) {
      ++from_start;
      continue;
    }
    ASSERT_TRUE(range->starts_with("bytes=") && range->ends_with("-")) << *range;
    asked_points.insert(std::stoull(range->substr(6, range->size() - 7)));
  }
  EXPECT_EQ(asked_points, expected_points);
  EXPECT_LE(from_start, fresh_starts) << "a run started over although it could continue";
  RecordProperty("kills", kills);
  RecordProperty("resumes", static_cast<int>(expected_points.size()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Crash, ::testing::Values(1u, 2u, 3u, 4u, 5u));

// With a fixed kill well inside the body, the next run must continue with a
// range request rather than start over.
TEST(CrashResume, TheNextRunAsksOnlyForTheMissingBytes) {
  qmv::test::HttpServer server;
  qmv::test::TempDir dir;
  const std::string content = test::pattern(2 << 20, 9);
  server.put("/v", qmv::test::ServedFile{content, "\"v1\"", "", "video/mp4"});
  qmv::test::Reply slow;
  slow.chunk_size = 64 * 1024;
  slow.trickle = 30ms;
  server.script("/v", slow);
  const fs::path output = dir / "video.mp4";
  const fs::path part = dir / "video.mp4.part";

  auto proc = Process::start(fetch_once(server.url("/v"), output));
  ASSERT_TRUE(proc);
  auto deadline = Clock::now() + 60s;
  while ((!fs::exists(part) || fs::file_size(part) < 256 * 1024) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  proc->kill_tree();
  const auto kept = fs::file_size(part);
  ASSERT_GE(kept, 256u * 1024);
  ASSERT_LT(kept, content.size());

  ASSERT_TRUE(runs_to_success(server.url("/v"), output));
  auto requests = server.requests_for("/v");
  ASSERT_EQ(requests.size(), 2u);
  auto range = requests[1].header("Range");
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(qmv::test::read_all(output) == content);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dir / "video.mp4.part.meta"));
}

}  // namespace
}  // namespace qmv::fetch
