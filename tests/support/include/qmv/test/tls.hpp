#pragma once

#include <filesystem>

namespace qmv::test {

// PEM files of a test certificate authority and a server certificate it
// signed, valid for 127.0.0.1 and localhost.
struct TlsFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Makes a fresh CA and server certificate in dir (which must exist).
// Aborts the test program when OpenSSL fails, since no test can go on.
TlsFiles make_test_certificates(const std::filesystem::path& dir);

}  // namespace qmv::test
