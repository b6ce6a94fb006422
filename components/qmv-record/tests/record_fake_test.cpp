// record_live end to end with a scripted stand-in for ffmpeg: the exact
// argument lists, the grouping and naming of the merge, the endings of the
// loop and what stop does to a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_ffmpeg.hpp"
#include "qmv/core/task.hpp"
#include "qmv/record/ffmpeg.hpp"
#include "qmv/record/record.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::record {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;
using test::live_with;
using test::scripted;
using test::ScriptedLookup;

// Fixture for the record_live tests. Each test gets a fresh temporary folder holding the script
// from write_fake_ffmpeg and a config that points at it. Output goes to tmp/out. A progress
// channel collects what the recorder reports, and calls() reads back each argument list the script
// was run with.
class RecordFake : public ::testing::Test {
 protected:
  // Runs before each test, so every case starts from these values and overrides only what it
  // needs.
  void SetUp() override {
    ffmpeg = test::write_fake_ffmpeg(tmp.path());
    config.output_dir = tmp / "out";
    config.ffmpeg_path = ffmpeg;
    // The reconnect backoff stays within tens of milliseconds, so tests with several runs spend
    // little time waiting between them.
    config.reconnect_base = 10ms;
    config.reconnect_cap = 40ms;
    // Generous: a loaded machine may be slow to run the script that reads "q".
    config.stop_grace = 30s;
    // With a limit of 1, the first lookup that finds the channel not live ends the loop. In
    // several tests count() is therefore one more than the scripted outcomes, because that extra
    // lookup comes after the script runs out.
    config.not_live_limit = 1;
  }

  // Turns the ScriptedLookup into the lookup function through scripted and passes the fixture's
  // config, progress and options. The default CancelToken is one that nothing cancels, so the run
  // ends only by its own logic.
  std::expected<RecordingOutput, RecordError> record(std::shared_ptr<ScriptedLookup> lookup,
                                                     CancelToken cancel = {}) {
    return record_live(config, scripted(std::move(lookup)), progress, cancel, options);
  }

  // receive_for(0ms) comes back empty as soon as nothing is queued. This collects only what
  // record_live has already sent and never waits for more.
  std::vector<RecordProgress> drained() {
    std::vector<RecordProgress> all;
    while (auto p = progress.receive_for(0ms)) all.push_back(*p);
    return all;
  }

  // Every run of the script is logged under tmp/calls. The tests treat entry 0 as the version
  // check and entry 1 as the first recording run.
  std::vector<Args> calls() const { return qmv::test::read_calls(tmp / "calls"); }

  // A missing out folder gives an empty list. Tests that fail before creating it can still assert
  // that no work folder is left behind.
  std::vector<fs::path> recording_folders() const {
    std::vector<fs::path> found;
    if (!fs::exists(tmp / "out")) return found;
    for (const auto& e : fs::directory_iterator(tmp / "out")) {
      if (e.path().extension() == ".recording") found.push_back(e.path());
    }
    return found;
  }

  // Each test has its own temporary folder, so calls, outputs and stdin.log never carry over
  // between tests.
  qmv::test::TempDir tmp;
  fs::path ffmpeg;
  RecordConfig config;
  RecordOptions options;
  // A capacity of 1000 holds every message of a test's runs without being read during the run.
  // FullProgressChannelDoesNotStopTheRecording swaps in a channel of capacity 1.
  Channel<RecordProgress> progress{1000};
};

// The lookup answers the outcomes in turn. count() reports every lookup made, including any made
// after the script has run out.
std::shared_ptr<ScriptedLookup> lookups(std::vector<LookupOutcome> outcomes) {
  auto s = std::make_shared<ScriptedLookup>();
  for (auto& o : outcomes) s->script.push_back(std::move(o));
  return s;
}

// One lookup per run, each finding a live with one stream of that behaviour.
std::shared_ptr<ScriptedLookup> one_run_each(const std::vector<std::string>& behaviours) {
  std::vector<LookupOutcome> script;
  for (const auto& b : behaviours) script.push_back(LookupOutcome::found(live_with({b})));
  return lookups(std::move(script));
}

// Show_part2.mp4 already exists and holds other data, so the whole set moves to the next free base
// name, "Show (1)". Trace: the ftp stream uses up seg_0001, and the runs A, A, B and A write
// seg_0002 to seg_0005. The fifth lookup, past the script, ends the loop.
TEST_F(RecordFake, PinnedArgumentsGroupsAndFreeNames) {
  config.name = "Show";
  fs::create_directories(tmp / "out");
  tmp.write("out/Show_part2.mp4", "taken");
  // The first stream fails its checks, so the second gets the next number.
  Live first = live_with({"A"});
  // The ftp address fails the http(s) check seen in the "bad address" case, so the recorder falls
  // back to the A stream of the same answer.
  first.streams.insert(first.streams.begin(), Stream{"ftp://127.0.0.1/A", StreamKind::flv, {}});
  auto lookup =
      lookups({LookupOutcome::found(first), LookupOutcome::found(live_with({"A"})),
               LookupOutcome::found(live_with({"B"})), LookupOutcome::found(live_with({"A"}))});
  auto out = record(lookup);
  ASSERT_TRUE(out) << out.error().message();
  const fs::path o = tmp / "out";
  // Four segments of 4096 bytes each give the 16384 bytes. They fall into three groups: (A A), (B)
  // and (A).
  EXPECT_EQ(out->files, (std::vector<fs::path>{o / "Show (1).mp4", o / "Show (1)_part2.mp4",
                                               o / "Show (1)_part3.mp4"}));
  EXPECT_EQ(out->main_file, o / "Show (1).mp4");
  EXPECT_EQ(out->size, 16384u);
  EXPECT_EQ(out->merged_segments, 4u);
  EXPECT_FALSE(out->note);
  EXPECT_FALSE(fs::exists(o / "Show.mp4"));  // placed first, then moved back
  EXPECT_EQ(qmv::test::read_all(o / "Show_part2.mp4"), "taken");
  EXPECT_EQ(qmv::test::read_all(o / "Show (1)_part2.mp4"), std::string(4096, 'B'));
  EXPECT_TRUE(recording_folders().empty());
  EXPECT_EQ(lookup->count(), 5);

  const fs::path work = o / "Show.recording";
  auto all = calls();
  // At least six entries are needed: the version check, four recording runs and the probes and
  // merges that follow.
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(all[0], (Args{"-hide_banner", "-version"}));
  Args first_run = {"-hide_banner"};
  // The expected recording run is the pinned list from ffmpeg_record_args with -hide_banner put in
  // front.
  auto expected =
      ffmpeg_record_args(test::fake_stream("A"), work / "seg_0002.ts", std::chrono::seconds(30));
  first_run.insert(first_run.end(), expected->begin(), expected->end());
  EXPECT_EQ(all[1], first_run);
  // Each kept segment is probed once its run has ended, beside the runs
  // after it: in no order with them.
  for (const char* segment : {"seg_0002.ts", "seg_0003.ts", "seg_0004.ts", "seg_0005.ts"}) {
    // Reads every packet of the segment by stream copy into framecrc on stdout. The whole list is
    // pinned, so any change to the probe shows up here.
    const Args probe = {"-hide_banner",
                        "-loglevel",
                        "quiet",
                        "-nostdin",
                        "-copyts",
                        "-i",
                        (work / segment).string(),
                        "-map",
                        "0",
                        "-c",
                        "copy",
                        "-copyinkf",
                        "-f",
                        "framecrc",
                        "-"};
    const auto probed = std::find(all.begin(), all.end(), probe);
    ASSERT_NE(probed, all.end()) << segment;
    // A recording call is recognised by the mpegts muxer and by the segment path being its last
    // argument. Comparing the two iterators then shows the recording was logged before its probe.
    const auto recorded = std::find_if(all.begin(), all.end(), [&](const Args& c) {
      return std::find(c.begin(), c.end(), "mpegts") != c.end() &&
             c.back() == (work / segment).string();
    });
    EXPECT_LT(recorded, probed) << segment;
  }
  std::vector<std::string> segments_written;
  // The last segment written must be seg_0005, so no further run started after the fourth lookup.
  for (const auto& c : all) {
    if (std::find(c.begin(), c.end(), "mpegts") != c.end()) segments_written.push_back(c.back());
  }
  ASSERT_FALSE(segments_written.empty());
  EXPECT_EQ(segments_written.back(), (work / "seg_0005.ts").string());
  // Merges: (A A) without a tag, (B) with hvc1, (A).
  std::vector<Args> merges;
  for (const auto& c : all) {
    // In the pinned merge list, "concat" sits at index 6, right after "-f". Recording and probe
    // calls put other words there.
    if (c.size() > 6 && c[6] == "concat") merges.push_back(c);
  }
  ASSERT_EQ(merges.size(), 3u);
  // The concat list is an absolute path but the output name is bare. The merge runs inside the
  // work folder, and the file is only moved to its final name afterwards.
  EXPECT_EQ(merges[0], (Args{"-hide_banner",
                             "-loglevel",
                             "error",
                             "-nostdin",
                             "-y",
                             "-f",
                             "concat",
                             "-i",
                             (work / "part_0.mp4.txt").string(),
                             "-map",
                             "0",
                             "-c",
                             "copy",
                             "-movflags",
                             "+faststart",
                             "-avoid_negative_ts",
                             "make_zero",
                             "-f",
                             "mp4",
                             "part_0.mp4"}));
  // Only the tail of the B merge is checked: its group adds "-tag:v hvc1" just before the mp4
  // muxer.
  EXPECT_EQ(Args(merges[1].end() - 5, merges[1].end()),
            (Args{"-tag:v", "hvc1", "-f", "mp4", "part_1.mp4"}));
  EXPECT_EQ(merges[2].back(), "part_2.mp4");

  auto messages = drained();
  // Expected order: Connecting first, then Processing carrying the final byte count, then Finished
  // with the same count. total stays empty throughout, and with four runs at least one
  // Reconnecting must appear.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.front().phase, RecordPhase::Connecting);
  EXPECT_EQ(messages[messages.size() - 2].phase, RecordPhase::Processing);
  EXPECT_EQ(messages[messages.size() - 2].bytes, 16384u);
  EXPECT_EQ(messages.back().phase, RecordPhase::Finished);
  EXPECT_EQ(messages.back().bytes, 16384u);
  bool reconnecting = false;
  for (const auto& m : messages) {
    EXPECT_FALSE(m.total);
    reconnecting = reconnecting || m.phase == RecordPhase::Reconnecting;
  }
  EXPECT_TRUE(reconnecting);
}

TEST_F(RecordFake, SpeedIsTheGrowthOverTheTimeItTook) {
  // 4096 bytes at once, then 4096 more four seconds later, as a playlist
  // source delivers whole segments: about 1 KB/s, not 4 KB/s. The first
  // burst of a connection says nothing of the broadcast's rate.
  auto out = record(one_run_each({"W"}));
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::uint64_t> speeds;
  for (const auto& m : drained()) {
    if (m.phase == RecordPhase::Recording) speeds.push_back(m.speed);
  }
  ASSERT_EQ(speeds.size(), 2u);
  // The first growth after connecting reports 0 instead of a rate taken from the initial burst.
  EXPECT_EQ(speeds.front(), 0u);
  // 4096 bytes over about 4 s is about 1024 B/s. The bounds of 2048 and 512 leave room for timing
  // jitter, while still ruling out the 4 KB/s that the first burst would suggest.
  EXPECT_LT(speeds.back(), 4096u / 2);
  EXPECT_GT(speeds.back(), 4096u / 8);
}

// Runs A, X and A write seg_0001 to seg_0003. X cannot be merged, so only seg_0002 stays in the
// work folder; the merged segments are removed once their files exist. The two A segments end up
// in two output files.
TEST_F(RecordFake, UnmergeableSegmentKeptAndEarlyEndNoted) {
  config.name = "Show";
  config.failure_limit = 4;
  auto lookup =
      lookups({LookupOutcome::found(live_with({"A"})), LookupOutcome::found(live_with({"X"})),
               LookupOutcome::found(live_with({"A"})), LookupOutcome::failed("backend down")});
  auto out = record(lookup);
  ASSERT_TRUE(out) << out.error().message();
  const fs::path work = tmp / "out" / "Show.recording";
  EXPECT_EQ(out->files,
            (std::vector<fs::path>{tmp / "out" / "Show.mp4", tmp / "out" / "Show_part2.mp4"}));
  EXPECT_EQ(out->merged_segments, 2u);
  // The note joins the early-end reason and the kept-segment reason with "; ", and names the
  // folder that was kept.
  EXPECT_EQ(out->note,
            "recording ended early: cannot get the stream link: backend down; 1 segment(s) could "
            "not be merged and are kept in " +
                work.string() + ": ffmpeg failed (exit code: 1): Invalid data found at <url>");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"seg_0002.ts"});
}

// The loop below waits on seen for what record sends through progress after this assignment.
TEST_F(RecordFake, StopAfterGrowthAsksToQuitAndKeepsTheFile) {
  auto lookup = lookups({LookupOutcome::found(live_with({"Q"}))});
  CancelToken cancel;
  Channel<RecordProgress> seen{1000};
  progress = seen;
  // spawn runs the recording on another thread. join gives back a wrapper around the expected
  // result, so it is checked twice.
  auto task = spawn([&] { return record(lookup, cancel); });
  // Stop once the segment has grown.
  for (;;) {
    auto p = seen.receive_for(60s);
    ASSERT_TRUE(p);
    if (p->phase == RecordPhase::Recording) break;
  }
  // Cancelling once data has grown ends the run gently. The script logs the "q" it read on stdin,
  // the 4096 bytes are kept without a note, and no second lookup is made.
  cancel.cancel();
  auto out = task.join();
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << (*out).error().message();
  EXPECT_EQ((*out)->size, 4096u);
  EXPECT_FALSE((*out)->note);
  EXPECT_EQ(qmv::test::read_all(tmp / "stdin.log"), "got:q\n");
  EXPECT_EQ(lookup->count(), 1);
  EXPECT_TRUE(test::no_child_left());
}

// The same tmp folder collects calls across both passes, so before marks where this pass starts.
// Two new calls are expected: the version check and the recording run.
TEST_F(RecordFake, StopBeforeAnythingRecordedEndsTheRunAtOnce) {
  // The empty work folder goes; one holding a stray file stays.
  for (bool stray : {false, true}) {
    SCOPED_TRACE(stray ? "stray file" : "empty folder");
    auto lookup = lookups({LookupOutcome::found(live_with({"E"}))});
    CancelToken cancel;
    const std::size_t before = calls().size();
    auto task = spawn([&] { return record(lookup, cancel); });
    // Stop once the recording run has started.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (calls().size() < before + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Cancelling first lets the recording thread finish when the assertion below leaves the test.
    if (calls().size() != before + 2) cancel.cancel();  // so that the task ends
    ASSERT_EQ(calls().size(), before + 2);
    // With no config.name set, the folder takes the live's nickname, which is "Nick" for
    // live_with.
    const fs::path work = tmp / "out" / "Nick.recording";
    if (stray) tmp.write("out/Nick.recording/notes.txt", "mine");
    cancel.cancel();
    auto out = task.join();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ((*out).error().message(), "stopped before anything was recorded");
    // The run is stopped without sending "q", because nothing had been recorded to save.
    EXPECT_FALSE(fs::exists(tmp / "stdin.log"));  // ended without "q"
    EXPECT_TRUE(test::no_child_left());
    if (stray) {
      EXPECT_EQ(recording_folders(), std::vector<fs::path>{work});
      EXPECT_EQ(qmv::test::read_all(work / "notes.txt"), "mine");
    } else {
      EXPECT_TRUE(recording_folders().empty());
    }
  }
}

TEST_F(RecordFake, StalledRunIsEndedAndItsDataKept) {
  // Room for a slow start before the first growth; the stall ends the run
  // with a grace of 2 s, not stop_grace. A run stuck in its input reader
  // never reads "q": the interrupt makes it write what it holds, and one
  // that ignores even that is ended.
  config.io_timeout = 3s;
  config.stop_grace = 10s;
  // Each behaviour is paired with the bytes it must leave behind. A lookup count of 2 shows the
  // stall counts as a dropped run and leads to one more lookup, the one past the script.
  for (const auto& [run, size] : {std::pair{"S", 4096u}, std::pair{"H", 8192u}}) {
    SCOPED_TRACE(run);
    config.name = run;
    auto lookup = lookups({LookupOutcome::found(live_with({run}))});
    auto out = record(lookup);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size, size);
    EXPECT_EQ(lookup->count(), 2);
    EXPECT_FALSE(fs::exists(tmp / "stdin.log"));
    EXPECT_TRUE(test::no_child_left());
  }
}

// The first answer offers streams A, B and Z. Runs that drop soon after starting move on to the
// next stream, so A and then B are recorded and Z is never reached.
TEST_F(RecordFake, QuickDropsRotateTheStreams) {
  // The later answer's other channel name renames nothing.
  Live renamed = live_with({"A", "B", "Z"});
  renamed.nickname = "Other";
  auto lookup =
      lookups({LookupOutcome::found(live_with({"A", "B", "Z"})), LookupOutcome::found(renamed)});
  auto out = record(lookup);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->main_file, tmp / "out" / "Nick.mp4");
  std::vector<std::string> inputs;
  for (const auto& c : calls()) {
    auto i = std::find(c.begin(), c.end(), "-i");
    // Only inputs that start with http are collected. The probes and merges read local paths and
    // are skipped.
    if (i != c.end() && i + 1 != c.end() && i[1].starts_with("http")) inputs.push_back(i[1]);
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"http://127.0.0.1:9/A", "http://127.0.0.1:9/B"}));
}

TEST_F(RecordFake, EndingsWithNothingRecorded) {
  struct Case {
    const char* what;
    std::vector<LookupOutcome> script;
    std::uint32_t failure_limit;
    std::string expected;
    int lookups;
  };
  Live not_live = live_with({"A"});
  not_live.is_live = false;
  // For "not live twice", the empty script means every lookup runs past its end and reports not
  // live. "not live clears nothing" needs three lookups: the not-live answer between the two
  // failures does not reset the failure count, so "b" reaches the limit of 2.
  const std::vector<Case> cases = {
      {"not live twice", {}, 5, "the channel is not live", 2},
      {"is_live false",
       {LookupOutcome::found(not_live), LookupOutcome::found(not_live)},
       5,
       "the channel is not live",
       2},
      {"lookup fails",
       {LookupOutcome::failed("boom"), LookupOutcome::failed("boom 2")},
       2,
       "cannot get the stream link: boom 2",
       2},
      {"no streams",
       {LookupOutcome::found(live_with({})), LookupOutcome::found(live_with({}))},
       2,
       "cannot record the stream: no stream links",
       2},
      {"bad address",
       {LookupOutcome::found(
           Live{.is_live = true, .streams = {Stream{"ftp://h/x", StreamKind::hls, {}}}})},
       1,
       "cannot record the stream: stream URL is not http(s)",
       1},
      {"ffmpeg fails",
       {LookupOutcome::found(live_with({"F"}))},
       1,
       "cannot record the stream: Server returned 404 Not Found for <url>",
       1},
      {"empty stream",
       {LookupOutcome::found(live_with({"Z"}))},
       1,
       "cannot record the stream: the stream is empty",
       1},
      {"not live clears nothing",
       {LookupOutcome::failed("a"), LookupOutcome::not_live(), LookupOutcome::failed("b")},
       2,
       "cannot get the stream link: b",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config.failure_limit = c.failure_limit;
    // Set for every case, overriding the limit of 1 from SetUp.
    config.not_live_limit = 2;
    auto lookup = lookups(c.script);
    auto out = record(lookup);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.expected);
    // Nothing was recorded, so no folder is reported as kept.
    EXPECT_FALSE(out.error().kept());
    EXPECT_EQ(lookup->count(), c.lookups);
    EXPECT_TRUE(recording_folders().empty());
  }
}

// The same script is used twice. First, the A run drops within the default drop window and counts
// as a failure. "gone" then reaches the limit of 2 after two lookups.
TEST_F(RecordFake, OnlyAGoodStretchClearsTheFailures) {
  config.failure_limit = 2;
  auto script = [] {
    return lookups({LookupOutcome::found(live_with({"A"})), LookupOutcome::failed("gone"),
                    LookupOutcome::found(live_with({"A"}))});
  };
  // A run that drops soon after its start counts as a failure...
  auto lookup = script();
  auto quick = record(lookup);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->note, "recording ended early: cannot get the stream link: gone");
  EXPECT_EQ(lookup->count(), 2);
  // ...one that ran long enough clears them.
  options.drop_window = Duration::zero();
  // A different name keeps the second set from clashing with the first set's files in the same out
  // folder.
  config.name = "second";
  lookup = script();
  auto good = record(lookup);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_FALSE(good->note);
  EXPECT_EQ(good->merged_segments, 2u);
  EXPECT_EQ(lookup->count(), 4);
}

TEST_F(RecordFake, FailuresAfterSomethingWasRecordedKeepTheSegments) {
  struct Case {
    const char* what;
    std::vector<std::string> runs;
    std::string expected;  // before the kept-folder suffix
  };
  const std::vector<Case> cases = {
      {"full disk", {"A", "N"}, "cannot write the recording: No space left on device"},
      {"disk check fails", {"A", "D"}, "cannot write the recording: Is a directory (os error 21)"},
      {"incomplete merge",
       {"P"},
       "cannot create the MP4: the merged file is incomplete (12 of 16 packets)"},
      // The merged file cannot be forced to the disk: it takes no final name
      // and the segments, the only copy of the broadcast, stay.
      {"merged file cannot be synced",
       {"L"},
       "cannot create the MP4: Too many levels of symbolic links (os error 40)"},
  };
  // Each case gets its own output folder, so Nick.recording and Nick.mp4 refer to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qmv::test::TempDir out;
    config.output_dir = out.path();
    auto result = record(one_run_each(c.runs));
    ASSERT_FALSE(result);
    const fs::path work = out / "Nick.recording";
    EXPECT_EQ(result.error().kept(), work);
    EXPECT_EQ(result.error().message(),
              c.expected + " (recorded segments kept in " + work.string() + ")");
    std::size_t segments = 0;
    // The comparison adds 1 for each .ts file.
    for (const auto& e : fs::directory_iterator(work)) segments += e.path().extension() == ".ts";
    EXPECT_EQ(segments, c.runs.size());
    // symlink_status also catches a dangling link left at the final name, which exists() would
    // miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "Nick.mp4")));
  }
}

// "two of three": the U, A and U runs give one file, built from A alone. The two U segments stay
// and are named in the note. When the only segment is unreadable, the merge fails and the reason
// becomes the error.
TEST_F(RecordFake, UnreadableSegmentsAreKeptWithTheirReason) {
  struct Case {
    const char* what;
    std::vector<std::string> runs;
    std::size_t files;  // 0: the merge fails
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two of three",
       {"U", "A", "U"},
       1,
       "2 segment(s) could not be merged and are kept in {}: unreadable"},
      {"the only one",
       {"U"},
       0,
       "cannot create the MP4: unreadable (recorded segments kept in {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qmv::test::TempDir out;
    config.output_dir = out.path();
    auto result = record(one_run_each(c.runs));
    const fs::path work = out / "Nick.recording";
    std::string expected = c.expected;
    // The {} placeholder is replaced with this case's work folder, which is known only once its
    // TempDir exists.
    expected.replace(expected.find("{}"), 2, work.string());
    if (c.files == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), expected);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->files.size(), c.files);
      EXPECT_EQ(result->merged_segments, 1u);
      EXPECT_EQ(result->note, expected);
    }
    // The unreadable segments stay where they were recorded.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> unread;
    // Segment numbers start at 1 and follow run order, so the i-th run wrote seg_000(i+1).
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      if (c.runs[i] == "U") unread.push_back("seg_000" + std::to_string(i + 1) + ".ts");
    }
    EXPECT_EQ(left, unread);
  }
}

TEST_F(RecordFake, LookupTimesOutOrStopsTheRecording) {
  // The lookup below never answers on its own. The 200 ms timeout cancels its call token, and with
  // a failure limit of 1 that timeout ends the recording.
  options.lookup_timeout = 200ms;
  config.failure_limit = 1;
  // A lookup that answers only when its call is dropped.
  auto out = record_live(
      config,
      [](const CancelToken& call) {
        call.wait();
        return LookupOutcome::cancelled();
      },
      progress, {}, options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "cannot get the stream link: timed out");

  // A refusal cancels the recorder's own token: the recording stops.
  CancelToken record_token;
  // The lookup cancels the token that record_live itself watches. The stop wins over the "refused"
  // failure, so the message reports a stop.
  out = record_live(
      config,
      [record_token](const CancelToken&) {
        record_token.cancel();
        return LookupOutcome::failed("refused");
      },
      progress, record_token, options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "stopped before anything was recorded");
}

// Each case fails before any lookup, and none of them creates the out folder: not a broken version
// check, not a missing binary, not an empty output path.
TEST_F(RecordFake, EntryChecks) {
  // The script exits with status 3, which shows up in the version-check message.
  auto broken = qmv::test::write_script(tmp.path(), "broken-ffmpeg", "exit 3");
  struct Case {
    fs::path ffmpeg;
    fs::path output_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {broken, tmp / "out", "cannot run ffmpeg: `ffmpeg -version` failed (exit code: 3)"},
      {tmp / "missing" / "ffmpeg", tmp / "out",
       "cannot run ffmpeg: No such file or directory (os error 2)"},
      {ffmpeg, "", "cannot write the recording: cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    config.ffmpeg_path = c.ffmpeg;
    config.output_dir = c.output_dir;
    auto lookup = lookups({});
    auto out = record(lookup);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.expected);
    EXPECT_EQ(lookup->count(), 0);
  }
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST_F(RecordFake, RelativeFfmpegPathIsFixedBeforeTheRunsChangeFolder) {
  // The merge runs in the work folder: "./ffmpeg" would not be found there.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  // The path resolves only against the current folder, which is tmp. It has to be made absolute
  // before the merge runs inside the work folder.
  config.ffmpeg_path = "./ffmpeg";
  auto out = record(lookups({LookupOutcome::found(live_with({"A"}))}));
  fs::current_path(before);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size, 4096u);
}

TEST_F(RecordFake, RunsThatOnlyRepeatWhatWasRecordedAreLeftOut) {
  // Runs R, R, A and R. Only the first R and the A carry new broadcast, so the output holds 4096 R
  // bytes followed by 4096 A bytes. The second and fourth runs are dropped, as the note reports.
  auto out = record(one_run_each({"R", "R", "A", "R"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->files, std::vector<fs::path>{tmp / "out" / "Nick.mp4"});
  EXPECT_EQ(out->merged_segments, 2u);
  EXPECT_EQ(out->size, 8192u);
  EXPECT_EQ(qmv::test::read_all(out->main_file), std::string(4096, 'R') + std::string(4096, 'A'));
  // Nothing is left out silently.
  EXPECT_EQ(out->note, "left out 4.0 s of the broadcast that the stream sent again");
  EXPECT_TRUE(recording_folders().empty());
}

TEST_F(RecordFake, RelativeDownloadFolderIsNormalisedByItsText) {
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  // "made" does not exist. The path can only turn into tmp/out by removing "made/.." as text, not
  // by resolving it on disk.
  config.output_dir = "made/../out";
  auto out = record(lookups({LookupOutcome::found(live_with({"A"}))}));
  fs::current_path(before);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->main_file, tmp / "out" / "Nick.mp4");
  EXPECT_TRUE(fs::exists(out->main_file));
  // Normalising the path did not create the intermediate folder.
  EXPECT_FALSE(fs::exists(tmp / "made"));
}

TEST_F(RecordFake, FullProgressChannelDoesNotStopTheRecording) {
  // Capacity 1 and never read: sends must not block the recorder once the channel is full.
  progress = Channel<RecordProgress>(1);  // never read
  auto lookup = lookups({LookupOutcome::found(live_with({"A"}))});
  auto out = record(lookup);
  ASSERT_TRUE(out) << out.error().message();
  // Only the first message fitted. Later ones were dropped and the run went on.
  EXPECT_EQ(progress.size(), 1u);
  // Recording still succeeds with a closed progress channel.
  progress.close();
  auto again = lookups({LookupOutcome::found(live_with({"A"}))});
  EXPECT_TRUE(record(again));
}

}  // namespace
}  // namespace qmv::record
