// Throwaway certificate authority and server certificate for loopback TLS tests, made at run time.
#pragma once

#include <string>

namespace kestrova::testing {

struct TestCertificates {
  std::string ca_pem;           // Self-signed authority (CA:TRUE) that the client under test trusts.
  std::string server_cert_pem;  // Signed by that authority; subjectAltName IP:127.0.0.1, DNS:localhost.
  std::string server_key_pem;   // The server's EC P-256 private key, PKCS#8 PEM.
};

// How the server certificate names its host: in subjectAltName (IP:127.0.0.1, DNS:localhost), or
// only in its subject's common name ("localhost"), as certificates did before subjectAltName.
enum class ServerNames { SubjectAltName, CommonNameOnly };

// Makes a fresh authority and server certificate on EC P-256 keys, signed with SHA-256, valid from one
// hour ago for one day. Each call makes new keys, so two results never trust each other.
// Throws std::runtime_error if OpenSSL fails, which only a broken installation does.
TestCertificates make_test_certificates(ServerNames names = ServerNames::SubjectAltName);

}  // namespace kestrova::testing
