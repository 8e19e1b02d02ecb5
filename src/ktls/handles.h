// Owners of the OpenSSL handles shared by the modules that use OpenSSL: each a std::unique_ptr
// with a named deleter that calls the handle's free function, the one form of C-handle owner in
// this tree (librdkafka's are in mq/kafka_handles.h, the SQL clients' beside their connections).
#pragma once

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace ktls {

struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct cipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct decoderCtxDeleter {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct encoderCtxDeleter {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
// The TLS handles: only for targets that link OpenSSL::SSL themselves (ktls does not).
struct sslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

using bioPtr = std::unique_ptr<BIO, bioDeleter>;
using x509Ptr = std::unique_ptr<X509, x509Deleter>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;
using pkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxDeleter>;
using cipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxDeleter>;
using decoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, decoderCtxDeleter>;
using encoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, encoderCtxDeleter>;
using sslCtxPtr = std::unique_ptr<SSL_CTX, sslCtxDeleter>;
using sslPtr = std::unique_ptr<SSL, sslDeleter>;

// A read-only memory BIO over bytes (which must outlive it); null when OpenSSL refuses.
bioPtr MemoryBio(std::string_view bytes);

}  // namespace ktls
