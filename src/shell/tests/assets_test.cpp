/*
 * Checks the program's built-in asset table against the built page files in web/dist, and checks
 * the serving rules on top of it. These rules decide which request path maps to which stored
 * entry, when the page document is the fallback, and which status, MIME type and headers are sent.
 * They also cover how the Content-Security-Policy gets the script hashes, and show that brotli
 * decompression accepts only one complete stream. The first two tests use the real embedded table;
 * the others build small tables from strings compressed here.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/embedded_assets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qmv::app;

const fs::path kDist = fs::path(QMV_SOURCE_DIR) / "web" / "dist";
const std::string kCsp =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'";
// The last argument of serve_asset and extend_csp lists directives that are left as they are;
// listing script-src instead, as PolicyExtension does, keeps the hashes out.
const std::vector<std::string> kNoExtend = {"style-src"};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A script's hash as a policy source: its SHA-256 digest in standard base64, between 'sha256- and
// a closing quote.
std::string sha256_source(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string compress(const std::string& plain) {
  // Brotli's worst-case bound plus slack; size goes in as the buffer's room and comes back as the
  // bytes written, which the resize below keeps.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  size_t size = out.size();
  // Quality 5, window bits 22, generic mode.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(EmbeddedAssets, TableMatchesTheBuiltPage) {
  const auto& table = embedded_assets();
  std::size_t files = 0, scripts = 0;
  std::string script_hash;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // A key is the file's path under dist with forward slashes and a leading slash, so
    // dist/assets/x.css becomes /assets/x.css.
    auto key = "/" + fs::relative(entry.path(), kDist).generic_string();
    auto plain = read(entry.path());
    auto got = table.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, plain) << key;  // the brotli round trip is exact
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(key.starts_with("/assets/index-")) << key;
      // Exactly one script is expected, so this is the one hash the table must list.
      script_hash = sha256_source(plain);
    }
  }
  EXPECT_EQ(table.entries.size(), files);
  EXPECT_EQ(scripts, 1u);
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], script_hash);
  // 32 digest bytes give 44 base64 characters; with the 8-character 'sha256- prefix and the
  // closing quote that makes 53.
  EXPECT_EQ(script_hash.size(), 53u);
  EXPECT_TRUE(table.get("/index.html"));
  EXPECT_TRUE(table.get("/mascot.png"));
  EXPECT_TRUE(table.get("/third-party-notices.txt"));
  // A key without its leading slash finds nothing.
  EXPECT_FALSE(table.get("index.html"));
}

TEST(EmbeddedAssets, ServingTheRealPage) {
  const auto& table = embedded_assets();
  const auto index = read(kDist / "index.html");
  const auto expected_csp = kCsp + "; script-src 'self' " + std::string(table.script_hashes[0]);
  // The root with or without a slash, a query and fragment, a path without extension, an unknown
  // path and a trailing slash after a file name all get the page document with status 200.
  for (const char* uri :
       {"qmv://localhost/", "qmv://localhost", "qmv://localhost/index.html?a=1#x",
        "qmv://localhost/index", "qmv://localhost/no/such/page", "qmv://localhost/index.html/"}) {
    auto r = serve_asset(table, uri, "qmv://localhost", kCsp, kNoExtend);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.key, "/index.html") << uri;
    EXPECT_EQ(r.body, index) << uri;
    EXPECT_EQ(r.mime, "text/html");
    EXPECT_EQ(header(r, "Content-Security-Policy"), expected_csp) << uri;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "qmv://localhost");
  }
  // Every other file is served under its own key, with no policy header and a MIME type chosen by
  // its extension.
  for (const auto& key : table.keys()) {
    if (key.ends_with(".html")) continue;
    auto r = serve_asset(table, "qmv://localhost" + std::string(key), "qmv://localhost", kCsp,
                         kNoExtend);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>") << key;
    EXPECT_EQ(r.mime, key.ends_with(".js")    ? "text/javascript"
                      : key.ends_with(".css") ? "text/css"
                      : key.ends_with(".txt") ? "text/plain"
                                              : "image/png")
        << key;
  }
  // Percent escapes are decoded before the lookup.
  auto decoded =
      serve_asset(table, "qmv://localhost/ma%73cot.png", "qmv://localhost", kCsp, kNoExtend);
  EXPECT_EQ(decoded.key, "/mascot.png");
}

TEST(AssetServing, FallbacksAndBrokenStreams) {
  const std::string page = "<p>page</p>", about = "<p>about</p>", docs = "<p>docs</p>";
  const std::string page_z = compress(page), about_z = compress(about), docs_z = compress(docs);
  // Half of a valid stream, which cannot decompress.
  const std::string broken = page_z.substr(0, page_z.size() / 2);
  auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  const AssetEntry entries[] = {
      {"/index.html", bytes(page_z), page_z.size()},
      {"/about.html", bytes(about_z), about_z.size()},
      {"/docs/index.html", bytes(docs_z), docs_z.size()},
      {"/broken.css", bytes(broken), broken.size()},
  };
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  AssetTable table{entries, hashes};

  // A path without extension is found as path.html (/about) or as path/index.html (/docs, with or
  // without a trailing slash); an entry that fails to decompress and an undecodable escape both
  // fall back to /index.html.
  struct Case {
    const char* uri;
    const char* key;
  } cases[] = {
      {"qmv://localhost/about", "/about.html"},
      {"qmv://localhost/docs", "/docs/index.html"},
      {"qmv://localhost/docs/", "/docs/index.html"},
      {"qmv://localhost/broken.css", "/index.html"},  // does not decompress: absent
      {"qmv://localhost/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table, c.uri, "qmv://localhost", kCsp, kNoExtend);
    EXPECT_EQ(r.key, c.key) << c.uri;
  }
  auto r = serve_asset(table, "qmv://localhost/about", "qmv://localhost", kCsp, kNoExtend);
  EXPECT_EQ(r.body, about);
  // The table's hashes follow 'self' in table order, separated by single spaces.
  EXPECT_EQ(header(r, "Content-Security-Policy"),
            kCsp + "; script-src 'self' 'sha256-A' 'sha256-B'");

  // Without the page document a request for nothing known finds no answer.
  AssetTable bare{std::span(entries + 1, 1), {}};
  // bare holds only /about.html, so with no /index.html to fall back to the answer is 404.
  auto missing = serve_asset(bare, "qmv://localhost/x", "qmv://localhost", kCsp, kNoExtend);
  EXPECT_EQ(missing.status, 404);
  // No hashes and no policy: nothing is added.
  auto plain = serve_asset(bare, "qmv://localhost/about", "qmv://localhost", "", kNoExtend);
  EXPECT_EQ(header(plain, "Content-Security-Policy"), "<none>");
}

// Hashes are appended to an existing script-src; a trailing ';' is dropped and 'self' is added
// when the directive lacks it; a directive named in the third argument is not added; an empty hash
// list changes nothing.
TEST(AssetServing, PolicyExtension) {
  const std::vector<std::string> h = {"'sha256-X'"};
  EXPECT_EQ(extend_csp("default-src 'self'; script-src 'self' https:", h, kNoExtend),
            "default-src 'self'; script-src 'self' https: 'sha256-X'");
  EXPECT_EQ(extend_csp("script-src https:;", h, kNoExtend), "script-src https: 'self' 'sha256-X'");
  const std::vector<std::string> frozen = {"script-src"};
  EXPECT_EQ(extend_csp("default-src 'self'", h, frozen), "default-src 'self'");
  EXPECT_EQ(extend_csp("default-src 'self'", {}, kNoExtend), "default-src 'self'");
}

TEST(AssetServing, BrotliRejectsWhatIsNotOneWholeStream) {
  const std::string plain(100000, 'q');
  auto z = compress(plain);
  auto as_span = [](const std::string& s) {
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  // 100000 equal bytes round-trip exactly; one byte after the stream, or one byte short of it,
  // makes the whole call fail.
  EXPECT_EQ(brotli_decompress(as_span(z)).value(), plain);
  EXPECT_FALSE(brotli_decompress(as_span(z + "x")));
  EXPECT_FALSE(brotli_decompress(as_span(z.substr(0, z.size() - 1))));
  EXPECT_FALSE(brotli_decompress(as_span(std::string("\xff\xff\xff", 3))));
}

}  // namespace
