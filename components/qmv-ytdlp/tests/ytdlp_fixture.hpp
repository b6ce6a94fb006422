#pragma once

#include <sodium.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qmv/core/process.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::ytdlp::test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// A minisign key pair made with the real minisign program, without a
// password. Texts are base64 of the files, as the installer receives them.
class Signer {
 public:
  Signer() {
    if (sodium_init() < 0) ADD_FAILURE() << "sodium_init";
    auto r = qmv::run(Command(
        "minisign", {"-G", "-W", "-p", (dir_ / "pk").string(), "-s", (dir_ / "sk").string()}));
    if (!r || !r->status.success()) ADD_FAILURE() << "minisign -G failed";
    public_key_ = base64(qmv::test::read_all(dir_ / "pk"));
  }

  const std::string& public_key() const { return public_key_; }
  // The public-key file's text itself (not base64).
  std::string public_key_text() const { return qmv::test::read_all(dir_ / "pk"); }

  // The signature file's body for content (prehashed unless legacy).
  std::string sign(std::string_view content, bool legacy = false) const {
    auto file = dir_.write("message", content);
    auto sig = dir_ / "message.minisig";
    std::filesystem::remove(sig);
    Command command("minisign",
                    {"-S", "-s", (dir_ / "sk").string(), "-m", file.string(), "-x", sig.string()});
    if (legacy) command.arg("-l");
    auto r = qmv::run(command);
    if (!r || !r->status.success()) ADD_FAILURE() << "minisign -S failed";
    return base64(qmv::test::read_all(sig));
  }

  // The minisign signature text itself (not base64).
  std::string signature_text(std::string_view content, bool legacy = false) const {
    sign(content, legacy);
    return qmv::test::read_all(dir_ / "message.minisig");
  }

 private:
  qmv::test::TempDir dir_;
  std::string public_key_;
};

// One entry of a ZIP archive made in a test.
struct ZipEntry {
  std::string name;
  std::string content;
  bool directory = false;
  // Unix mode in the upper 16 bits of the external attributes when set.
  std::uint32_t unix_mode = 0;
  // Stored without compression, so that a test can damage its bytes.
  bool stored = false;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  qmv::test::TempDir dir;
  auto path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    ADD_FAILURE() << "zip_open " << err;
    return {};
  }
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    if (index < 0) ADD_FAILURE() << "zip add " << e.name << ": " << zip_strerror(za);
    if (e.stored && index >= 0) {
      zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (e.unix_mode != 0 && index >= 0) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       e.unix_mode << 16);
    }
  }
  if (zip_close(za) != 0) ADD_FAILURE() << "zip_close: " << zip_strerror(za);
  return qmv::test::read_all(path);
}

}  // namespace qmv::ytdlp::test
