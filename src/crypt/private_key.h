// Parsing the host's RSA private key. Exposed for the tests, the fuzz target and the operators'
// tool, which parses a key given on its command line exactly as the service parses the host's.
#pragma once

#include <string_view>

#include "crypt/crypt.h"

namespace kcrypt {

// Takes the first PEM block of pem (its label is not looked at) and parses its bytes as an
// unencrypted PKCS #1 RSAPrivateKey; PKCS #8, public keys and certificates are refused. Errors are
// ErrConfigWriteFailed "Failed to decode private key" (no PEM block) or "Failed to parse private
// key" (with the parser's error beneath it). Logs nothing.
ktserr::Err ParsePrivateKeyPEM(std::string_view pem, PrivateKey* key);

}  // namespace kcrypt
