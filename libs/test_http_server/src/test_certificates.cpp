/*
 * Makes a short-lived certificate authority and a server certificate signed by it, and returns
 * both as PEM text with the server's private key; the authority's key is dropped. Each certificate
 * starts in make_unsigned and then gets its issuer name, extensions and signature, in that order,
 * because the signature covers the rest. The authority has to be finished first, since the server
 * certificate takes its issuer name and authority key identifier from it. A failed check throws
 * std::runtime_error with OpenSSL's reason.
 */
#include "kestrova/test_http_server/test_certificates.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrova::testing {
namespace {

constexpr long ONE_HOUR_SECONDS = 60L * 60;
constexpr long ONE_DAY_SECONDS = 24L * ONE_HOUR_SECONDS;

struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };
struct ExtFree { void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry in this thread's OpenSSL error queue, which is the one closest to the
// cause when a failing call left several.
[[noreturn]] void fail(const char* what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(std::string("test certificates: ") + what + ": " + reason);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "generating an EC P-256 key");
  return key;
}

// The context tells values that depend on a certificate where to look: "hash" uses the public key
// of `cert`, so that must be set already, and "keyid" the identifier of `issuer`. X509_add_ext
// stores a copy, so `ext` is still freed here; -1 appends.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, value);
}

// A version 3 certificate for `key` named `common_name`, valid from an hour ago for a day, with a
// random serial. The issuer name and the signature are left to the caller.
Cert make_unsigned(EVP_PKEY* key, const char* common_name) {
  Cert cert(X509_new());
  // X.509 counts versions from zero, so 2 stands for version 3, the one that allows extensions.
  check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "creating a certificate");

  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "drawing a serial number");
  serial_bytes[0] &= 0x7f;  // Serial numbers are positive.
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr,
        "setting the serial number");
  BN_free(serial);

  // Both offsets count from now: -1 hour and +23 hours make up the day. The early start tolerates
  // a clock that runs up to an hour behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -ONE_HOUR_SECONDS) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), ONE_DAY_SECONDS - ONE_HOUR_SECONDS) != nullptr,
        "setting the validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Kestrova loopback tests"), -1, -1,
                                   0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
        "setting the subject");
  check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
  return cert;
}

template <typename Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "writing PEM");
  // The buffer belongs to the BIO, so the text is copied out before `bio` frees it.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(ServerNames names) {
  const Key ca_key = make_key();
  const Cert ca = make_unsigned(ca_key.get(), "Kestrova loopback test CA");
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "naming the CA issuer");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built: "keyid:always" there reads this identifier and
  // fails without it.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the size of the signature, so success is above zero rather than equal to 1.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

  const Key server_key = make_key();
  const Cert server = make_unsigned(server_key.get(), "localhost");
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "naming the server issuer");
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // With the other choice the certificate carries localhost only as the CN of its subject.
  if (names == ServerNames::SubjectAltName) {
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestCertificates out;
  out.ca_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
  out.server_cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  // No cipher and no passphrase are given, so the key is written unencrypted.
  out.server_key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace kestrova::testing
