/*
 * Checks that an Item serializes to fourteen keys in a fixed order, with nulls for empty
 * optionals. Also checks that the kind and status names round-trip exactly and that unix_ms
 * truncates and clamps.
 */
#include "qmv/model/item.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(ItemJson, AllFourteenKeysInOrderWithNullsAndEmptyTexts) {
  // A default item has empty texts and null optionals; only the fields set below differ.
  qmv::Item item;
  // Set out of declaration order on purpose.
  item.updated_at = 20;
  item.status = qmv::ItemStatus::canceled;
  item.kind = qmv::Kind::live;
  item.id = "17";
  item.source_url = "https://example.test/v";
  item.created_at = 10;
  // The output follows serialize's order, not the order of the assignments above, and created_at
  // 10 and updated_at 20 come last.
  EXPECT_EQ(item.serialize().dump(),
            R"({"id":"17","source_url":"https://example.test/v","title":"","author":"",)"
            R"("thumbnail":"","platform":"","kind":"live","quality":"","status":"canceled",)"
            R"("file_path":null,"size_bytes":null,"error":null,"created_at":10,"updated_at":20})");

  item.file_path = "/m/a.mp4";
  // Five billion is beyond the 32-bit range, which checks that the size stays a 64-bit integer and
  // does not become a float.
  item.size_bytes = 5'000'000'000;
  item.error = qmv::shown_text("also saved: b.mp4");
  // This conversion goes through the to_json overload for Item, so it matches serialize.
  nlohmann::ordered_json json = item;
  EXPECT_EQ(json["file_path"], "/m/a.mp4");
  EXPECT_EQ(json["size_bytes"], 5'000'000'000);
  EXPECT_TRUE(json["size_bytes"].is_number_integer());
  EXPECT_EQ(json["error"], "also saved: b.mp4");
}

TEST(ItemEnums, TextFormsAreExactLowerCaseNames) {
  for (auto [kind, text] : {std::pair{qmv::Kind::video, "video"},
                            {qmv::Kind::audio, "audio"},
                            {qmv::Kind::live, "live"}}) {
    EXPECT_EQ(qmv::to_text(kind), text);
    EXPECT_EQ(qmv::kind_from_text(text), kind);
  }
  for (auto [status, text] : {std::pair{qmv::ItemStatus::queued, "queued"},
                              {qmv::ItemStatus::running, "running"},
                              {qmv::ItemStatus::done, "done"},
                              {qmv::ItemStatus::failed, "failed"},
                              {qmv::ItemStatus::canceled, "canceled"}}) {
    EXPECT_EQ(qmv::to_text(status), text);
    EXPECT_EQ(qmv::status_from_text(text), status);
  }
  // Matching is exact and case-sensitive. Leading or trailing spaces and unknown words all fail.
  for (const char* bad : {"Live", "VIDEO", "", " audio", "clip"}) {
    EXPECT_FALSE(qmv::kind_from_text(bad)) << bad;
  }
  for (const char* bad : {"cancelled", "Done", "queued ", "paused"}) {
    EXPECT_FALSE(qmv::status_from_text(bad)) << bad;
  }
  // Either JSON type writes the names, never the enumerators' numbers.
  nlohmann::json plain = {{"kind", qmv::Kind::audio}, {"status", qmv::ItemStatus::failed}};
  nlohmann::ordered_json ordered = {{"kind", qmv::Kind::live}, {"status", qmv::ItemStatus::done}};
  EXPECT_EQ(plain.dump(), R"({"kind":"audio","status":"failed"})");
  EXPECT_EQ(ordered.dump(), R"({"kind":"live","status":"done"})");

  // The message must quote the bad text and list all three accepted names.
  auto text = qmv::unknown_kind_text("LIVE");
  for (const char* name : {"LIVE", "video", "audio", "live"}) {
    EXPECT_NE(text.find(name), std::string::npos) << text;
  }
}

TEST(NowMs, CutsSubMillisecondsAndClampsBeforeEpoch) {
  system_clock::time_point epoch{};
  EXPECT_EQ(qmv::unix_ms(epoch - hours(24 * 200)), 0);  // 1969
  EXPECT_EQ(qmv::unix_ms(epoch - nanoseconds(1)), 0);
  EXPECT_EQ(qmv::unix_ms(epoch), 0);
  // 1'999'600 microseconds is 1999.6 ms, which truncates to 1999.
  EXPECT_EQ(qmv::unix_ms(epoch + microseconds(1'999'600)), 1999);
  EXPECT_EQ(qmv::unix_ms(epoch + milliseconds(1'700'000'000'123)), 1'700'000'000'123);
  // now_ms is bracketed by two direct reads. This holds only as long as the system clock is not
  // set back during the test.
  auto before = qmv::unix_ms(system_clock::now());
  auto now = qmv::now_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, qmv::unix_ms(system_clock::now()));
}

}  // namespace
