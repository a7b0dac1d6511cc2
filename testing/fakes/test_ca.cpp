/*
 * Builds a throwaway CA and a server certificate signed by it, and returns both as PEM text
 * together with the server's key. make_test_certificates() runs the steps in a fixed order: keys,
 * the CA with its extensions and signature, then the server certificate, whose issuer name and
 * signature come from the CA. A signature covers the extensions, so they are added before signing.
 * The CA's private key is dropped on return, so nothing more can be signed with that CA.
 */
#include "testing/fakes/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace testing::fakes {

namespace {

// One deleter for the OpenSSL types used here; overload resolution picks the matching free
// function from the pointer's type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// The pointer from BIO_get_mem_data() belongs to the BIO, so the text is copied out before the BIO
// is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Adds one extension written in OpenSSL's configuration syntax. The context names issuer and
// subject because a value such as "hash" is computed from the subject's public key, which must
// already be set.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value.c_str())));
  // X509_add_ext() stores a copy, so `ext` still frees its own; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Returns an unsigned certificate; the caller adds extensions and signs. A null issuer makes it
// self-issued, as a root is.
std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const std::string& cn, long serial,
                                           X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(std::string("X509_new"));
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting a minute in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(std::string("key generation failed"));

  auto ca = make_cert(ca_key.get(), "Test CA", 1, nullptr);
  if (!ca) return std::unexpected(ca.error());
  if (!add_ext(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca->get(), ca->get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca->get(), ca->get(), NID_subject_key_identifier, "hash")) {
    return std::unexpected(std::string("CA extensions"));
  }
  if (X509_sign(ca->get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(std::string("CA signature"));
  }

  auto server = make_cert(server_key.get(), dns_names.empty() ? "server" : dns_names.front(), 2,
                          ca->get());
  if (!server) return std::unexpected(server.error());
  // The names "a" and "b" give "DNS:a,DNS:b". With no names or addresses the extension is left
  // out.
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!add_ext(server->get(), ca->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(server->get(), ca->get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(server->get(), ca->get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !add_ext(server->get(), ca->get(), NID_subject_alt_name, san))) {
    return std::unexpected(std::string("server extensions"));
  }
  if (X509_sign(server->get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(std::string("server signature"));
  }

  TestCertificates out;
  {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), ca->get());
    out.ca_pem = bio_text(bio.get());
  }
  {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), server->get());
    out.server_cert_pem = bio_text(bio.get());
  }
  {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.server_key_pem = bio_text(bio.get());
  }
  // mkstemp() writes the final name into this array, so it cannot be a string literal.
  char path[] = "/tmp/hz-test-ca-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return std::unexpected(std::string("temporary CA file"));
  ::close(fd);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // caller gets the path.
  std::ofstream(path, std::ios::binary) << out.ca_pem;
  out.ca_file = path;
  return out;
}

}  // namespace testing::fakes
