/*
 * Tests the manifest side of the installer. It covers what parse_manifest accepts and its error
 * texts, strict decode_base64_text, verify_manifest_signature over base64 key and signature files,
 * the official-release and https address rules, and signature_url. It also runs fetch_manifest
 * against a local HTTPS server to check its body limit, status errors, redirect policy and
 * cancellation.
 */
#include "qmv/ytdlp/manifest.hpp"

#include <gtest/gtest.h>

#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"
#include "qmv/test/tls.hpp"
#include "ytdlp_fixture.hpp"

namespace qmv::ytdlp {
namespace {

using test::Signer;

TEST(ParseManifest, ReadsVersionAndAssets) {
  // Unknown fields such as note and size are ignored, and a trailing line feed after the object is
  // accepted.
  auto m = parse_manifest(R"({"version":"2025.06.30","note":[1,{"x":2}],"assets":{
      "linux-x64":{"url":"https://a/b","sha256":"AB","kind":"file","size":12},
      "win":{"url":"u","sha256":"s","kind":"zip"},
      "win":{"url":"later","sha256":"s","kind":"zip"}}})"
                          "\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "2025.06.30");
  // The repeated win key yields two assets, not three.
  ASSERT_EQ(m->assets.size(), 2u);
  EXPECT_EQ(m->assets.at("linux-x64").url, "https://a/b");
  EXPECT_EQ(m->assets.at("linux-x64").kind, AssetKind::file);
  // A platform key given twice: the later entry wins.
  EXPECT_EQ(m->assets.at("win").url, "later");
  EXPECT_EQ(m->assets.at("win").kind, AssetKind::zip);
}

TEST(ParseManifest, RefusesMalformedBodies) {
  struct Case {
    std::string body;
    std::string error_has;
  };
  const std::string asset = R"({"url":"u","sha256":"s","kind":"file"})";
  // error_has is matched as a substring. For trailing characters the column is that of the first
  // extra byte: the object fills 27 columns, so a second { after a space is at 29 and a NUL right
  // after the object is at 28.
  const Case cases[] = {
      {R"({})", "missing field `version`"},
      {R"({"assets":{}})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `assets`"},
      {R"({"version":"1","assets":{"k":{"url":"u","kind":"file"}}})", "missing field `sha256`"},
      {R"({"version":"1","assets":{"k":{"url":"u","sha256":"s","kind":"ZIP"}}})",
       "unknown variant `ZIP`"},
      {R"({"version":"1","version":"2","assets":{}})", "duplicate field `version`"},
      {R"({"version":"1","assets":{"k":{"url":"u","url":"v","sha256":"s","kind":"file"}}})",
       "duplicate field `url`"},
      {R"({"version":1,"assets":{}})", "`version`"},
      {R"({"version":"1","assets":{}} {})", "trailing characters at line 1 column 29"},
      {R"({"version":"1","assets":{}} x)", "trailing characters"},
      {"{\"version\":\"1\",\n\"assets\":{\"k\":" + asset + ",}}", "line 2"},
      {"", "parse error"},
      // Nothing before the value and only white space after it: the parser
      // would skip a byte-order mark and stop at a NUL byte.
      {"\xEF\xBB\xBF"
       R"({"version":"1","assets":{}})",
       "expected value at line 1 column 1"},
      {std::string(R"({"version":"1","assets":{}})") + '\0',
       "trailing characters at line 1 column 28"},
      {std::string(R"({"version":"1","assets":{}} )") + '\0' + "junk", "trailing characters"},
      {std::string(R"({"version":"1","assets":{}})") + " \n" + std::string(1, '\0'),
       "trailing characters"},
      // Nesting no real manifest needs.
      {R"({"version":"1","assets":{},"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
  };
  // Each body must fail, and its error must contain error_has.
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_NE(m.error().find(c.error_has), std::string::npos) << c.body << " -> " << m.error();
  }
}

TEST(DecodeBase64Text, StrictStandardBase64) {
  struct Case {
    std::string input;
    std::string result;  // or the error
    bool ok;
  };
  // White space is trimmed around the text but refused inside it. Offsets count from zero and a
  // symbol is given by its byte value, so space is 32, - is 45 and = is 61. In aGVsbG9= the 9 sets
  // bits that the padding discards, and /w== decodes to a byte that is not UTF-8.
  const Case cases[] = {
      {"aGVsbG8=", "hello", true},
      {" \t\naGVsbG8=\r\n  ", "hello", true},
      {"", "", true},
      {"aGVsbG8", "Invalid padding", false},
      {"aGVsbG8==", "Invalid padding", false},
      {"aGVs bG8=", "Invalid symbol 32, offset 4.", false},
      {"aGVsbG-=", "Invalid symbol 45, offset 6.", false},
      {"aGVsb", "Invalid input length: 5", false},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6.", false},
      {"aG=sbG8=", "Invalid symbol 61, offset 2.", false},
      {"/w==", "invalid utf-8 sequence from index 0", false},
      // "a", an encoded U+FFFD (well formed), then a lead byte cut short.
      {"Ye+/vcMo", "invalid utf-8 sequence from index 4", false},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_text(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.result) << c.input;
    }
  }
}

class Signature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new Signer(); }
  static void TearDownTestSuite() { delete signer_; }
  // Returns ok or the first text of the error, and checks that any failure is of the Signature
  // kind.
  static std::string error_of(std::string_view manifest, std::string_view sig,
                              std::string_view key) {
    auto r = verify_manifest_signature(manifest, sig, key);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), YtdlpError::Kind::Signature);
    return r.error().first();
  }
  static inline Signer* signer_ = nullptr;
};

// The files come as base64 of their text; what minisign itself refuses is
// covered beside the verification.
TEST_F(Signature, ChecksTheBase64FilesAgainstTheManifestBytes) {
  const std::string manifest = R"({"version":"1","assets":{}})";
  const std::string sig = signer_->sign(manifest);
  const std::string& key = signer_->public_key();
  // The signature must end in padding, so that dropping its last character gives Invalid padding.
  ASSERT_EQ(sig.back(), '=');
  // A symbol outside the alphabet; cutting the text short instead would
  // sometimes leave valid base64 of a key file without its last line feed.
  std::string bad_key = key;
  bad_key[10] = '*';
  struct Case {
    std::string what;
    std::string manifest;
    std::string signature;
    std::string key;
    std::string result;
  };
  // The other manifest adds one space to the signed bytes, which is enough for verification to
  // fail.
  const Case cases[] = {
      {"signed", manifest, sig, key, "ok"},
      {"white space after the signature", manifest, sig + "\n   ", key, "ok"},
      {"other manifest", manifest + " ", sig, key, "The signature verification failed"},
      {"signature cut short", manifest, sig.substr(0, sig.size() - 1), key, "Invalid padding"},
      {"key not base64", manifest, sig, bad_key, "Invalid symbol 42, offset 10."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.manifest, c.signature, c.key), c.result) << c.what;
}

TEST(AddressRules, OfficialReleasePrefixAndHttps) {
  EXPECT_EQ(official_release_prefix().size(), 51u);
  struct Case {
    std::string url;
    bool official;
  };
  // The host matches in any case, but the path must reach the slash after download; plain http, a
  // longer host, an explicit port and another owner are refused.
  const Case cases[] = {
      {"https://github.com/yt-dlp/yt-dlp/releases/download/2025.06.30/yt-dlp", true},
      {"https://github.com/yt-dlp/yt-dlp/releases/download/", true},
      {"https://GitHub.COM/yt-dlp/yt-dlp/releases/download/x", true},
      {"http://github.com/yt-dlp/yt-dlp/releases/download/x", false},
      {"https://github.com/yt-dlp/yt-dlp/releases/download", false},
      {"https://github.com.evil/yt-dlp/yt-dlp/releases/download/x", false},
      {"https://github.com:8443/yt-dlp/yt-dlp/releases/download/x", false},
      {"https://github.com/other/yt-dlp/releases/download/x", false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_official_release_url(*url), c.official) << c.url;
  }
  // The https check ignores the case of the scheme too.
  EXPECT_TRUE(is_https(*Url::parse("HTTPS://h/")));
  EXPECT_FALSE(is_https(*Url::parse("http://h/")));
}

TEST(AddressRules, SignatureAddressAppendsSigToThePath) {
  auto url = Url::parse("https://h:8443/a/ytdlp-manifest.json?x=1#f");
  ASSERT_TRUE(url);
  // .sig is added to the path only; the port, query and fragment stay as they were.
  EXPECT_EQ(signature_url(*url).href(), "https://h:8443/a/ytdlp-manifest.json.sig?x=1#f");
}

class FetchManifest : public ::testing::Test {
 protected:
  // Clients use the installer's redirect policy and trust the test CA.
  http::Client client() {
    http::ClientOptions options;
    options.redirect_policy = ytdlp_redirect_policy;
    options.ca_file = tls_.ca_cert;
    return *http::Client::create(options);
  }
  qmv::test::TempDir dir_;
  qmv::test::TlsFiles tls_ = qmv::test::make_test_certificates(dir_.path());
  qmv::test::HttpServer server_{tls_};
};

TEST_F(FetchManifest, LimitsTheBodyToOneMebibyte) {
  // kMaxManifestBytes is inclusive: that many bytes pass and one more fails, while an empty body
  // comes back as an empty string.
  server_.put("/exact", std::string(kMaxManifestBytes, 'a'));
  server_.put("/over", std::string(kMaxManifestBytes + 1, 'a'));
  server_.put("/empty", std::string());
  auto exact = fetch_manifest(client(), server_.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxManifestBytes);
  auto over = fetch_manifest(client(), server_.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid yt-dlp manifest: manifest too large");
  auto empty = fetch_manifest(client(), server_.url("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FetchManifest, StatusErrorNamesTheAddress) {
  // Nothing is served at this path, so the server answers 404 and the error gives the full
  // address.
  auto r = fetch_manifest(client(), server_.url("/m.json.sig"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), YtdlpError::Kind::Http);
  EXPECT_EQ(r.error().message(), "HTTP status client error (404 Not Found) for url (" +
                                     server_.url("/m.json.sig") + ")");
}

TEST_F(FetchManifest, FollowsFiveHttpsRedirectsButNotSixNorHttp) {
  server_.put("/final", std::string("{}"));
  // Builds the chain r0 through r5, with r5 pointing at /final; starting from r1 takes five
  // redirects and starting from r0 takes six.
  for (int i = 0; i < 6; ++i) {
    qmv::test::Reply hop;
    hop.redirect_to = server_.url(i == 5 ? "/final" : "/r" + std::to_string(i + 1));
    server_.always("/r" + std::to_string(i), hop);
  }
  auto five = fetch_manifest(client(), server_.url("/r1"));
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, "{}");
  auto six = fetch_manifest(client(), server_.url("/r0"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind(), YtdlpError::Kind::Http);
  // http_error() exposes the underlying HTTP error, whose detail names why the redirect was
  // refused.
  EXPECT_EQ(six.error().http_error()->detail, "too many redirects");

  qmv::test::Reply to_http;
  to_http.redirect_to = "http://127.0.0.1:" + std::to_string(server_.port()) + "/final";
  // A redirect to plain http is refused even to the same host and port.
  server_.always("/plain", to_http);
  auto plain = fetch_manifest(client(), server_.url("/plain"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().http_error()->detail, "redirect to a non-https URL");
}

TEST_F(FetchManifest, CancelledTokenGivesCancelled) {
  server_.put("/m", std::string("{}"));
  CancelToken cancel;
  // A token that is already cancelled before the call gives a cancelled error.
  cancel.cancel();
  auto r = fetch_manifest(client(), server_.url("/m"), cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace qmv::ytdlp
