// crypt/seal.h: making what the service later opens, for the operators' tools and the tests:
// sealed credentials, wrapped data keys and RSA key pairs. The service itself only opens
// (crypt/crypt.h). All calls are thread-safe and keep no state.
#pragma once

#include <string>
#include <string_view>

#include "crypt/secret.h"
#include "ktserr/ktserr.h"

namespace kcrypt {

// Seals plain under an AES key of 16, 24 or 32 bytes with a fresh random 12-byte nonce and returns
// the stored form: encrypted text, 16-byte tag, nonce.
ktserr::Err EncryptGCM(std::string_view key, std::string_view plain, std::string* stored);

// Wraps a data key with RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) under an RSA public key
// given in PEM ("PUBLIC KEY" or "RSA PUBLIC KEY"). The result is as long as the modulus.
ktserr::Err WrapKYRKey(std::string_view publicKeyPEM, std::string_view dataKey,
                       std::string* wrapped);

// Makes an RSA key pair of `bits` bits (at least 2048): the private half as PKCS #1 PEM
// ("RSA PRIVATE KEY", unencrypted, as the service reads it) and the public half as a
// SubjectPublicKeyInfo PEM ("PUBLIC KEY").
ktserr::Err GenerateRSAKey(int bits, Secret* privateKeyPEM, std::string* publicKeyPEM);

// A fresh random data key of 16, 24 or 32 bytes.
ktserr::Err GenerateDataKey(size_t bytes, Secret* key);

}  // namespace kcrypt
