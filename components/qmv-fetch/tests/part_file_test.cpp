#include "qmv/fetch/part_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "qmv/fetch/paths.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;
using qmv::test::TempDir;

constexpr std::string_view kLink = "https://cdn.test/v/clip.mp4?sig=a%20b";

TEST(PartMetaFormat, IsByteForByte) {
  EXPECT_EQ(format_part_meta({std::string(kLink), "\"abc\"", 1000}),
            "qmv-fetch 1\nhttps://cdn.test/v/clip.mp4?sig=a%20b\n\"abc\"\n1000\n");
  EXPECT_EQ(format_part_meta({"http://a/", std::nullopt, std::nullopt}),
            "qmv-fetch 1\nhttp://a/\n\n\n");
  EXPECT_EQ(format_part_meta({"http://a/", "", 0}), "qmv-fetch 1\nhttp://a/\n\n0\n");
  EXPECT_EQ(format_part_meta({"http://a/", std::nullopt, 18446744073709551615u}),
            "qmv-fetch 1\nhttp://a/\n\n18446744073709551615\n");
}

TEST(PartMetaParse, Table) {
  const std::string head = "qmv-fetch 1\n" + std::string(kLink) + "\n";
  struct Case {
    const char* what;
    std::string text;
    std::optional<PartMeta> want;
  };
  const PartMeta both{std::string(kLink), "W/\"x\"", 42};
  const Case cases[] = {
      {"validator and total", head + "W/\"x\"\n42\n", both},
      {"total only", head + "\n1000\n", PartMeta{std::string(kLink), std::nullopt, 1000}},
      {"validator only", head + "Tue, 01 Jan 2030 00:00:00 GMT\n\n",
       PartMeta{std::string(kLink), "Tue, 01 Jan 2030 00:00:00 GMT", std::nullopt}},
      {"zero total", head + "\n0\n", PartMeta{std::string(kLink), std::nullopt, 0}},
      {"plus sign", head + "\n+77\n", PartMeta{std::string(kLink), std::nullopt, 77}},
      {"largest total", head + "\n18446744073709551615\n",
       PartMeta{std::string(kLink), std::nullopt, 18446744073709551615u}},
      {"third line without its line feed", head + "v\n5", PartMeta{std::string(kLink), "v", 5}},
      {"lines after the third ignored", head + "v\n5\nmore\nstuff",
       PartMeta{std::string(kLink), "v", 5}},
      {"neither validator nor total", head + "\n\n", std::nullopt},
      {"total beyond 64 bits", head + "\n18446744073709551616\n", std::nullopt},
      {"space before the total", head + "\n 5\n", std::nullopt},
      {"space after the total", head + "\n5 \n", std::nullopt},
      {"negative total", head + "\n-5\n", std::nullopt},
      {"validator with a bad total keeps the validator", head + "v\n5x\n",
       PartMeta{std::string(kLink), "v", std::nullopt}},
      {"carriage returns", "qmv-fetch 1\r\n" + std::string(kLink) + "\r\nv\r\n5\r\n", std::nullopt},
      {"carriage returns after the marker", "qmv-fetch 1\n" + std::string(kLink) + "\r\nv\r\n5\r\n",
       std::nullopt},
      {"torn after the validator", head + "v", std::nullopt},
      {"torn after the link", head, std::nullopt},
      {"torn inside the marker", "qmv-fetch", std::nullopt},
      {"empty", "", std::nullopt},
      {"other version", "qmv-fetch 2\n" + std::string(kLink) + "\nv\n5\n", std::nullopt},
      {"other link", "qmv-fetch 1\nhttps://cdn.test/other\nv\n5\n", std::nullopt},
      {"not UTF-8", head + "v\xff\n5\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_part_meta(c.text, kLink), c.want) << c.what;
}

TEST(PartMetaFile, WrittenAndReadBack) {
  TempDir dir;
  auto part = dir / "clip.mp4.part";
  PartMeta meta{std::string(kLink), "\"etag\"", 1234};
  ASSERT_TRUE(write_part_meta(part, meta));
  EXPECT_EQ(qmv::test::read_all(meta_path(part)), format_part_meta(meta));
  EXPECT_EQ(read_part_meta(part, kLink), meta);
  EXPECT_EQ(read_part_meta(part, "https://cdn.test/other"), std::nullopt);

  // A shorter record replaces a longer one completely.
  PartMeta shorter{std::string(kLink), std::nullopt, 7};
  ASSERT_TRUE(write_part_meta(part, shorter));
  EXPECT_EQ(qmv::test::read_all(meta_path(part)), format_part_meta(shorter));
  EXPECT_EQ(read_part_meta(part, kLink), shorter);

  // An empty ETag is written as an empty line and reads back as none.
  ASSERT_TRUE(write_part_meta(part, {std::string(kLink), "", 9}));
  EXPECT_EQ(read_part_meta(part, kLink), (PartMeta{std::string(kLink), std::nullopt, 9}));
}

TEST(PartMetaFile, UnusableSideFilesReadAsNone) {
  TempDir dir;
  auto part = dir / "a.part";
  EXPECT_EQ(read_part_meta(part, kLink), std::nullopt);  // missing

  // Oversized: a valid record padded beyond the cap is not read.
  std::string big = format_part_meta({std::string(kLink), "v", 5});
  big.append(kMaxPartMetaBytes, 'x');
  dir.write("a.part.meta", big);
  EXPECT_EQ(read_part_meta(part, kLink), std::nullopt);

  fs::remove(meta_path(part));
  auto real = dir.write("real", format_part_meta({std::string(kLink), "v", 5}));
  fs::create_symlink(real, meta_path(part));
  EXPECT_EQ(read_part_meta(part, kLink), std::nullopt);  // a link is not followed

  fs::remove(meta_path(part));
  ASSERT_EQ(::mkfifo(meta_path(part).c_str(), 0644), 0);
  EXPECT_EQ(read_part_meta(part, kLink), std::nullopt);  // and a FIFO does not block
}

TEST(PartMetaFile, WritingRefusesLinksAndSpecialFiles) {
  TempDir dir;
  auto part = dir / "a.part";
  fs::create_symlink(dir / "outside", meta_path(part));
  auto r = write_part_meta(part, {std::string(kLink), "v", 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            meta_path(part).string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir / "outside"));

  fs::remove(meta_path(part));
  ASSERT_EQ(::mkfifo(meta_path(part).c_str(), 0644), 0);
  // Hold the FIFO open for reading, so that opening it for writing would succeed.
  int reader = ::open(meta_path(part).c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  r = write_part_meta(part, {std::string(kLink), "v", 5});
  ::close(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), meta_path(part).string() + ": not a regular file");

  fs::remove(meta_path(part));
  fs::create_directory(dir / "folder.part.meta");
  r = write_part_meta(dir / "folder.part", {std::string(kLink), "v", 5});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<FetchError::Io>());
}

TEST(PartFile, OpensOnlyARegularFileOfThatName) {
  TempDir dir;
  auto part = dir.write("a.part", "kept");
  auto file = open_part_file(part);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_EQ(st.st_size, 4);  // content kept
  EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);

  auto created = open_part_file(dir / "new.part");
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::is_regular_file(dir / "new.part"));

  fs::create_symlink(dir / "outside", dir / "dangling.part");
  auto r = open_part_file(dir / "dangling.part");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            (dir / "dangling.part").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir / "outside"));

  ASSERT_EQ(::mkfifo((dir / "fifo.part").c_str(), 0644), 0);
  r = open_part_file(dir / "fifo.part");  // read-write open of a FIFO never blocks; still refused
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir / "fifo.part").string() + ": not a regular file");
}

}  // namespace
}  // namespace qmv::fetch
