/*
 * Checks the text that each YtdlpError factory produces. This covers how exit codes are rendered
 * and that user names and passwords are removed from addresses in HTTP and manifest errors. It
 * also checks that a failed error keeps its status text and its output tail apart.
 */
#include "qmv/ytdlp/error.hpp"

#include <gtest/gtest.h>

#include "qmv/core/process.hpp"

namespace qmv::ytdlp {
namespace {

TEST(YtdlpError, DisplayTexts) {
  struct Case {
    YtdlpError error;
    std::string text;
  };
  // An exit code of 3221225477 is shown in hex as 0xc0000005, while 2147483647 stays decimal; an
  // empty tail still leaves the colon and the space.
  const Case cases[] = {
      {YtdlpError::no_build(), "no yt-dlp build for this platform"},
      {YtdlpError::signature("Invalid padding"),
       "yt-dlp manifest signature check failed: Invalid padding"},
      {YtdlpError::invalid_manifest("manifest too large"),
       "invalid yt-dlp manifest: manifest too large"},
      {YtdlpError::downgrade("2025.06.30", "2025.07.01"),
       "refusing yt-dlp 2025.06.30: 2025.07.01 is already installed"},
      {YtdlpError::checksum("ABC", "abd"), "yt-dlp sha256 mismatch: expected ABC, got abd"},
      {YtdlpError::archive("unsafe entry ../x"), "bad yt-dlp archive: unsafe entry ../x"},
      {YtdlpError::does_not_run("timed out"), "downloaded yt-dlp does not run: timed out"},
      {YtdlpError::invalid_request("unsupported URL scheme ftp"),
       "invalid request: unsupported URL scheme ftp"},
      {YtdlpError::failed(exit_code_text(1), "ERROR: Unsupported URL: x"),
       "yt-dlp failed (exit code: 1): ERROR: Unsupported URL: x"},
      {YtdlpError::failed(exit_code_text(3221225477u), "boom"),
       "yt-dlp failed (exit code: 0xc0000005): boom"},
      {YtdlpError::failed(exit_code_text(2147483647u), ""),
       "yt-dlp failed (exit code: 2147483647): "},
      {YtdlpError::failed("no file saved", ""), "yt-dlp failed (no file saved): "},
      {YtdlpError::cancelled(), "cancelled"},
      {YtdlpError::http(http::Error::from_status(404, "https://h/m.json.sig")),
       "HTTP status client error (404 Not Found) for url (https://h/m.json.sig)"},
      // Addresses are shown without their user name and password.
      {YtdlpError::http(http::Error::from_status(404, "https://u:secret@h/m.json")),
       "HTTP status client error (404 Not Found) for url (https://h/m.json)"},
      {YtdlpError::invalid_manifest("asset is not an official https release: http://u:pw@x/y"),
       "invalid yt-dlp manifest: asset is not an official https release: http://x/y"},
      {YtdlpError::io(IoError::from_errno(2)), "No such file or directory (os error 2)"},
      {YtdlpError::io(IoError::plain("cannot make an empty path absolute")),
       "cannot make an empty path absolute"},
  };
  // Only message() is compared, so each case pins the whole display text.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(YtdlpError, FailedKeepsBothTextsForTheEngine) {
  // status_text and tail come back separately, while message joins them as "yt-dlp failed
  // (status): tail".
  auto e = YtdlpError::failed("exit code: 2", "ERROR: x");
  EXPECT_EQ(e.kind(), YtdlpError::Kind::Failed);
  EXPECT_EQ(e.status_text(), "exit code: 2");
  EXPECT_EQ(e.tail(), "ERROR: x");
  EXPECT_TRUE(YtdlpError::cancelled().is_cancelled());
}

}  // namespace
}  // namespace qmv::ytdlp
