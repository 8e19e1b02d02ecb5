// Reading and parsing the host's RSA private key.
#include "crypt/private_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypt/ossl.h"
#include "crypt/source.h"
#include "klog/klog.h"
#include "ktls/ktls.h"

namespace kcrypt {
namespace {

constexpr char kKeyFileName[] = "/eprivatekey.pem";
constexpr ktserr::CodeName kCode = ktserr::ErrConfigWriteFailed;

// The parts PEM_read_bio_ex hands out, wiped and freed together.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemBlock() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    if (data != nullptr) OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
  }
};

// Reads one DER tag and length at p (definite lengths only), leaving p at the contents.
bool DerHeader(const unsigned char*& p, const unsigned char* end, unsigned char* tag, size_t* len) {
  if (end - p < 2) return false;
  *tag = *p++;
  size_t n = *p++;
  if (n & 0x80) {
    size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > sizeof(size_t) || static_cast<size_t>(end - p) < bytes) return false;
    n = 0;
    while (bytes--) n = (n << 8) | *p++;
  }
  if (n > static_cast<size_t>(end - p)) return false;
  *len = n;
  return true;
}

// True when der starts like an RSAPrivateKey: a SEQUENCE of INTEGER version, INTEGER modulus.
// A PKCS #8 PrivateKeyInfo has an AlgorithmIdentifier SEQUENCE in second place; OpenSSL's decoder
// unwraps it even when asked for the type-specific structure, so it is told apart here.
bool LooksLikePKCS1(const unsigned char* der, size_t size) {
  const unsigned char* p = der;
  const unsigned char* end = der + size;
  unsigned char tag;
  size_t len;
  if (!DerHeader(p, end, &tag, &len) || tag != 0x30) return false;
  end = p + len;
  if (!DerHeader(p, end, &tag, &len) || tag != 0x02) return false;
  p += len;
  return DerHeader(p, end, &tag, &len) && tag == 0x02;
}

// Parses DER bytes as a PKCS #1 RSAPrivateKey and makes sure the result holds a consistent
// private key.
ktserr::Err ParsePKCS1(const unsigned char* der, size_t len, PrivateKey* key) {
  if (!LooksLikePKCS1(der, len)) return ktserr::Plain("not a PKCS #1 RSA private key");
  EVP_PKEY* raw = nullptr;
  ktls::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return ktserr::Plain(ktls::ErrorText("no decoder for PKCS #1 RSA keys"));
  const unsigned char* p = der;
  size_t left = len;
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  PrivateKey parsed(raw);
  if (!ok || !parsed) return ktserr::Plain(ktls::ErrorText("not a PKCS #1 RSA private key"));
  if (left != 0) {
    ERR_clear_error();
    return ktserr::Plain("trailing data after the PKCS #1 RSA private key");
  }
  // A public key decodes as well under this selection; it must carry the private exponent.
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(parsed.get(), OSSL_PKEY_PARAM_RSA_D, &d)) {
    ERR_clear_error();
    return ktserr::Plain("the RSA key holds no private part");
  }
  BN_clear_free(d);
  ktls::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, parsed.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return ktserr::Plain(ktls::ErrorText("inconsistent RSA private key"));
  }
  *key = std::move(parsed);
  return {};
}

}  // namespace

ktserr::Err ParsePrivateKeyPEM(std::string_view pem, PrivateKey* key) {
  key->reset();
  ktls::BioPtr bio = ktls::MemoryBio(pem);
  PemBlock block;
  if (!bio || PEM_read_bio_ex(bio.get(), &block.name, &block.header, &block.data, &block.len,
                              PEM_FLAG_SECURE) != 1) {
    ERR_clear_error();
    return ktserr::New(kCode, "Failed to decode private key");
  }
  ktserr::Err err = ParsePKCS1(block.data, static_cast<size_t>(block.len), key);
  if (err) return ktserr::New(kCode, "Failed to parse private key", err);
  return {};
}

ktserr::Err ReadPrivateFromKeyFiles(std::string_view dir, PrivateKey* key) {
  key->reset();
  std::string path = dir.empty() ? CurrentSource().DefaultKeyDir() : std::string(dir);
  path += kKeyFileName;

  ktserr::Err err;
  Secret pem;
  if (ktserr::Err readErr = ktls::ReadFile(path, &pem)) {
    err = ktserr::New(kCode, "Failed to read private key", readErr);
  } else {
    err = ParsePrivateKeyPEM(pem.View(), key);
  }
  if (err) klog::LogFields{klog::kEncrypt, klog::kCrypt, err}.Error(err);
  return err;
}

}  // namespace kcrypt
