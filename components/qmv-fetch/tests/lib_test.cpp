#include "qmv/fetch/lib.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qmv::fetch {
namespace {

TEST(FetchError, DisplaysTheUsersText) {
  struct Case {
    FetchError error;
    std::string text;
  };
  const Case cases[] = {
      {FetchError::cancelled(), "cancelled"},
      {FetchError::invalid_request("no link"), "invalid request: no link"},
      {FetchError::download_failed(
           {"link 1 (a.test): HTTP 404 Not Found", "link 2: not an http(s) link"}),
       "download failed: link 1 (a.test): HTTP 404 Not Found; link 2: not an http(s) link"},
      {FetchError::download_failed({}), "download failed: "},
      {FetchError::io("/tmp/dl/clip.mp4.part", IoError::from_errno(ENOSPC)),
       "/tmp/dl/clip.mp4.part: No space left on device (os error 28)"},
      {FetchError::process("ffmpeg exited with code 1"),
       "could not process the media: ffmpeg exited with code 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(FetchError, TellsItsVariant) {
  EXPECT_TRUE(FetchError::cancelled().is_cancelled());
  auto io = FetchError::io("/x", IoError::plain("boom"));
  EXPECT_FALSE(io.is_cancelled());
  ASSERT_NE(io.get_if<FetchError::Io>(), nullptr);
  EXPECT_EQ(io.get_if<FetchError::Io>()->path, "/x");
  EXPECT_TRUE(FetchError::download_failed({"a"}).is<FetchError::DownloadFailed>());
}

}  // namespace
}  // namespace qmv::fetch
