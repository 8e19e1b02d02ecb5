// Owners of the OpenSSL handles used by crypt, and the text of OpenSSL's error queue. Internal.
#pragma once

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace kcrypt::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using DecoderCtx =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtx =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// "<what>: <reasons from OpenSSL's error queue>" (or just what when the queue is empty). Drains
// this thread's queue, so a later call does not see stale entries.
std::string ErrorText(std::string_view what);

// A context for RSA-OAEP with SHA-256 as the hash and for MGF1, empty label, set up for
// decryption or encryption with key; null when OpenSSL refuses (its error queue says why).
PKeyCtx NewOAEPContext(EVP_PKEY* key, bool decrypt);

// The bytes written to a memory BIO so far.
std::string_view MemContents(BIO* mem);

}  // namespace kcrypt::ossl
