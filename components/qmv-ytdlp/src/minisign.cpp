/*
 * Decodes minisign public keys and signatures and verifies a message with libsodium. In both texts
 * the second line is base64 of a two-byte algorithm tag, an eight-byte key id and the key or
 * signature. A signature also has a trusted comment line and a base64 global signature over the
 * signature plus that comment. verify accepts only the prehashed form: it compares key ids, checks
 * the signature over the message's BLAKE2b hash, then checks the global signature.
 */
#include "minisign.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qmv/core/text.hpp"

namespace qmv::ytdlp::minisign {

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kLegacy = "Unexpected signature algorithm";
constexpr std::string_view kVerifyFailed = "The signature verification failed";

// The standard alphabet only, so '=', '-' and '_' give -1. For example, 'Q' gives 16.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a minisign text, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Strict decoding: only the alphabet before the first '=', and only '=' after it. The padding must
// complete the last group of four, and the unused low bits of the last symbol must be zero.
std::expected<std::string, std::string> decode_base64(std::string_view s) {
  const std::size_t pad_start = std::min(s.find('='), s.size());
  for (std::size_t i = 0; i < pad_start; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (base64_value(c) < 0) {
      return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " +
                             std::to_string(i) + ".");
    }
  }
  for (std::size_t i = pad_start; i < s.size(); ++i) {
    if (s[i] != '=') {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>('=')) +
                             ", offset " + std::to_string(pad_start) + ".");
    }
  }
  const std::size_t rem = pad_start % 4;
  // One symbol in the last group holds only 6 bits, less than a byte, so such a length cannot be
  // valid.
  if (rem == 1) return std::unexpected("Invalid input length: " + std::to_string(pad_start));
  const std::size_t pads = s.size() - pad_start;
  // Padding is required, so "QQ" is refused and "QQ==" is accepted.
  if (pads != (rem == 0 ? 0 : 4 - rem)) return std::unexpected(std::string("Invalid padding"));
  if (rem != 0) {
    auto last = static_cast<unsigned char>(s[pad_start - 1]);
    // Two symbols give 12 bits, one byte plus 4 spare bits (0x0f). Three symbols give 18 bits, two
    // bytes plus 2 spare bits (0x03).
    int unused_mask = rem == 2 ? 0x0f : 0x03;
    if (base64_value(last) & unused_mask) {
      return std::unexpected("Invalid last symbol " + std::to_string(last) + ", offset " +
                             std::to_string(pad_start - 1) + ".");
    }
  }
  std::string out;
  out.reserve(pad_start / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // acc wraps harmlessly as an unsigned value, because only its low bits + 8 bits are read when a
  // byte is emitted.
  for (std::size_t i = 0; i < pad_start; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(s[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::expected<PublicKey, std::string_view> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected(kInvalidEncoding);
  auto bin = decode_base64(trim_ascii(lines[1]));
  // The decoded line must be exactly 2 + 8 + 32 bytes.
  if (!bin || bin->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) {
    return std::unexpected(kInvalidEncoding);
  }
  // "Ed" is the only accepted tag for a key.
  if (bin->substr(0, 2) != "Ed") return std::unexpected(kUnsupported);
  PublicKey pk;
  std::copy_n(bin->data() + 2, 8, pk.key_id.data());
  std::copy_n(bin->data() + 10, pk.key.size(), pk.key.data());
  return pk;
}

std::expected<Signature, std::string_view> parse_signature(std::string_view text) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(kInvalidEncoding);
  auto bin = decode_base64(trim_ascii(lines[1]));
  // Exactly 2 + 8 + 64 bytes: the tag, the key id and an Ed25519 signature.
  if (!bin || bin->size() != 2 + 8 + crypto_sign_BYTES) return std::unexpected(kInvalidEncoding);
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(kInvalidEncoding);
  auto global = decode_base64(trim_ascii(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected(kInvalidEncoding);
  Signature sig;
  auto alg = bin->substr(0, 2);
  // "ED" marks a signature over the message's hash. "Ed" is parsed too, but verify refuses it.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg == "Ed") {
    sig.prehashed = false;
  } else {
    return std::unexpected(kUnsupported);
  }
  std::copy_n(bin->data() + 2, 8, sig.key_id.data());
  std::copy_n(bin->data() + 10, sig.signature.size(), sig.signature.data());
  // The comment is kept without its prefix, because the global signature covers only the text that
  // follows the prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->data(), sig.global_signature.size(), sig.global_signature.data());
  return sig;
}

std::expected<void, std::string_view> verify(std::string_view message, const Signature& sig,
                                             const PublicKey& key) {
  if (sodium_init() < 0) return std::unexpected("the signature library could not be initialised");
  // A key id mismatch is reported before any cryptographic check.
  if (sig.key_id != key.key_id) return std::unexpected(kDifferentKey);
  if (!sig.prehashed) return std::unexpected(kLegacy);
  const unsigned char* pk = key.key.data();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  // An unkeyed BLAKE2b hash of the longest size libsodium offers, which is what the prehashed
  // signature is made over.
  crypto_generichash(hash.data(), hash.size(), bytes(message), message.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), pk) != 0) {
    return std::unexpected(kVerifyFailed);
  }
  // The trusted comment is covered by the global signature, so a comment
  // moved from another signature is refused as well.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes(global_message),
                                  global_message.size(), pk) != 0) {
    return std::unexpected(kVerifyFailed);
  }
  return {};
}

}  // namespace qmv::ytdlp::minisign
