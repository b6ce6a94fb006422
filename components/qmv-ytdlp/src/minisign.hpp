#pragma once

#include <sodium.h>

#include <array>
#include <expected>
#include <string>
#include <string_view>

// Detached minisign signatures: reading the public-key and signature files
// and checking a signature with libsodium. The error texts are minisign's
// own, so that a refusal reads the same as the signing tool's.
namespace qmv::ytdlp::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // "ED": Ed25519 over the BLAKE2b-512 hash of the file; "Ed" (legacy):
  // over the file itself.
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  // Signs the signature followed by the trusted comment.
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Standard base64, strict: canonical padding required, no other bytes, the
// unused bits of the last symbol zero. The error names the first fault.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// A public-key file: an untrusted comment line, then the key line.
std::expected<PublicKey, std::string_view> parse_public_key(std::string_view text);

// A signature file: an untrusted comment line, the signature line, the
// "trusted comment: " line and the global signature line.
std::expected<Signature, std::string_view> parse_signature(std::string_view text);

// Checks that `signature` was made of `message` by `key`, trusted comment
// included. Only prehashed signatures are accepted.
std::expected<void, std::string_view> verify(std::string_view message, const Signature& signature,
                                             const PublicKey& key);

}  // namespace qmv::ytdlp::minisign
