/*
 * Tests the parsing and checking of minisign public keys and signature files, using test::Signer
 * from the fixture to make real key pairs and signature texts. Each case goes through check, which
 * parses the key, then the signature, then verifies, and returns the first error's text or "ok". A
 * test can therefore state its whole expectation as one string. The two signers are made once per
 * suite and shared by every test, with other_ giving a second, independent key.
 */
#include "minisign.hpp"

#include <gtest/gtest.h>

#include "ytdlp_fixture.hpp"

namespace qmv::ytdlp::minisign {
namespace {

using test::Signer;

// The first three base64 symbols of a key or signature line replaced, so
// that its algorithm reads "XX".
std::string with_unknown_algorithm(std::string text) {
  // One past the first line feed is the start of the second line, which holds the base64 data;
  // with no line feed, npos + 1 wraps to 0 and the first line is changed instead.
  auto line = text.find('\n') + 1;
  text.replace(line, 3, "WFh");
  return text;
}

// The key is parsed before the signature, so when both are malformed the key's error is the one
// returned.
std::string check(std::string_view message, std::string_view signature_text,
                  std::string_view key_text) {
  auto key = parse_public_key(key_text);
  if (!key) return std::string(key.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return std::string(sig.error());
  auto v = verify(message, *sig, *key);
  return v ? "ok" : std::string(v.error());
}

class Minisign : public ::testing::Test {
 protected:
  // Both signers live from the first test of the suite to the last, so every case signs with the
  // same two keys.
  static void SetUpTestSuite() {
    signer_ = new Signer();
    other_ = new Signer();
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
  }
  static inline Signer* signer_ = nullptr;
  static inline Signer* other_ = nullptr;
};

TEST_F(Minisign, AcceptsOnlyAPrehashedSignatureOfTheSameBytesAndKey) {
  const std::string message = R"({"version":"1","assets":{}})";
  std::string changed_comment = signer_->signature_text(message);
  // The leading line feed makes this match the prefix only where it starts a line.
  auto at = changed_comment.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  // The prefix is 18 bytes long, so the x lands at the first byte of the comment text. The line
  // still parses, but the bytes the global signature covers have changed.
  changed_comment.insert(at + 18, "x");
  struct Case {
    std::string what;
    std::string message;
    std::string signature;
    std::string result;
  };
  const Case cases[] = {
      {"signed", message, signer_->signature_text(message), "ok"},
      {"other bytes", message + " ", signer_->signature_text(message),
       "The signature verification failed"},
      {"other key", message, other_->signature_text(message),
       "The signature was created with a different key than the one provided"},
      {"legacy", message, signer_->signature_text(message, true), "Unexpected signature algorithm"},
      // Key ids are compared first: a legacy signature by another key names the key.
      {"legacy by other key", message, other_->signature_text(message, true),
       "The signature was created with a different key than the one provided"},
      // The global signature covers the trusted comment.
      {"trusted comment changed", message, changed_comment, "The signature verification failed"},
  };
  const std::string key = signer_->public_key_text();
  for (const auto& c : cases) EXPECT_EQ(check(c.message, c.signature, key), c.result) << c.what;
}

TEST_F(Minisign, RefusesMalformedFiles) {
  const std::string message = "{}";
  const std::string sig = signer_->signature_text(message);
  const std::string key = signer_->public_key_text();
  std::string no_trusted_prefix = sig;
  // Skipping the line feed and rewriting the 7 bytes of "trusted" with a capital T breaks the
  // prefix match while keeping the line count.
  no_trusted_prefix.replace(no_trusted_prefix.find("\ntrusted comment: ") + 1, 7, "Trusted");
  struct Case {
    std::string what;
    std::string signature;
    std::string key;
    std::string result;
  };
  const Case cases[] = {
      {"signature of one line", "just one line\n", key, "Invalid encoding in minisign data"},
      {"key of one line", sig, "just one line\n", "Invalid encoding in minisign data"},
      {"trusted comment line without its prefix", no_trusted_prefix, key,
       "Invalid encoding in minisign data"},
      {"unknown key algorithm", sig, with_unknown_algorithm(key),
       "This signature algorithm is not supported by this implementation"},
      {"unknown signature algorithm", with_unknown_algorithm(sig), key,
       "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(message, c.signature, c.key), c.result) << c.what;
}

}  // namespace
}  // namespace qmv::ytdlp::minisign
