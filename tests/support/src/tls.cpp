#include "qmv/test/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace qmv::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The issuer in ctx provides the key identifier that authority_key_identifier copies. X509_add_ext
// stores a copy, so the local extension is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate is self-signed and becomes the CA; otherwise it is a server leaf
// signed with issuer_key.
Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour in the past, to allow for clock skew, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid:always requires the issuer's subject key identifier, which the CA certificate received
    // when it was made.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) die("X509_sign");
  return cert;
}

std::unique_ptr<std::FILE, FileClose> open_out(const std::filesystem::path& p) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(p.c_str(), "wb"));
  if (!f) die("fopen");
  return f;
}

}  // namespace

TlsFiles make_test_certificates(const std::filesystem::path& dir) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) die("EVP_EC_gen");
  Cert ca = make_cert(ca_key.get(), "qmv test CA", 1, nullptr, ca_key.get());
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());

  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  // The temporary FILE is closed at the end of this statement, so ca.pem is complete before the
  // next file is written.
  if (PEM_write_X509(open_out(files.ca_cert).get(), ca.get()) == 0) die("PEM_write_X509");
  {
    auto f = open_out(files.server_cert);
    // The leaf comes first and then the CA, so the server presents the full chain.
    if (PEM_write_X509(f.get(), leaf.get()) == 0 || PEM_write_X509(f.get(), ca.get()) == 0) {
      die("PEM_write_X509");
    }
  }
  if (PEM_write_PrivateKey(open_out(files.server_key).get(), leaf_key.get(), nullptr, nullptr, 0,
                           nullptr, nullptr) == 0) {
    die("PEM_write_PrivateKey");
  }
  return files;
}

}  // namespace qmv::test
