// TLS identities made for a test: the one way the tests make certificates of their own (the
// fixtures' CA-signed ones come from the fixtures, tests/fixtures).
#pragma once

#include <string>

namespace testsupport {

// A self-signed certificate and its P-256 key, in PEM.
struct SelfSigned {
  std::string cert;
  std::string key;
  std::string encryptedKey;  // the same key under the pass phrase kPassPhrase (AES-128-CBC)
};

inline constexpr char kPassPhrase[] = "secret";

// A new key and a certificate for it with subject CN=commonName, valid from now for two days,
// with ip (when not empty, e.g. "127.0.0.1") as its subjectAltName IP address. Throws
// std::runtime_error when OpenSSL refuses a step.
SelfSigned MakeSelfSigned(const std::string& commonName, const std::string& ip = "");

}  // namespace testsupport
