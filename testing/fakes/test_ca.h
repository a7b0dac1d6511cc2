// A certificate authority made at test time, for TLS round trips on loopback: no key or
// certificate is ever committed, and nothing leaves the machine.
//
// Thread safety: the functions are independent; each call makes fresh keys.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace testing::fakes {

struct TestCertificates {
  std::string ca_pem;           // the CA certificate
  std::string server_cert_pem;  // the server certificate, signed by the CA
  std::string server_key_pem;   // the server's private key
  std::string ca_file;          // ca_pem written to a temporary file (removed by the caller)
};

// A fresh CA (P-256, SHA-256, valid one day) and a server certificate for the given DNS names
// and IP addresses (subjectAltName), with `ca_pem` also written to a temporary file. Errors: the
// OpenSSL step that failed.
[[nodiscard]] std::expected<TestCertificates, std::string> make_test_certificates(
    const std::vector<std::string>& dns_names = {"localhost"},
    const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace testing::fakes
