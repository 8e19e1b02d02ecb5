// crypt's OpenSSL set-ups shared by the wrap and the unwrap. Internal; the handle owners and the
// error text are ktls's.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <string_view>

#include "ktls/handles.h"

namespace kcrypt::ossl {

// A context for RSA-OAEP with SHA-256 as the hash and for MGF1, empty label, set up for
// decryption or encryption with key; null when OpenSSL refuses (its error queue says why).
ktls::PkeyCtxPtr NewOAEPContext(EVP_PKEY* key, bool decrypt);

// The bytes written to a memory BIO so far.
std::string_view MemContents(BIO* mem);

}  // namespace kcrypt::ossl
