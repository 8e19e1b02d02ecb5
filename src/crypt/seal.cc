// Wrapping data keys and making key pairs, for the operators' tools and the tests.
#include "crypt/seal.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypt/crypt.h"
#include "crypt/ossl.h"
#include "ktls/ktls.h"

namespace kcrypt {
namespace {

ktserr::Err DecodePublicKey(std::string_view pem, PrivateKey* key) {
  EVP_PKEY* raw = nullptr;
  // No structure named: both SubjectPublicKeyInfo and PKCS #1 RSAPublicKey decode.
  ktls::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA",
                                                         EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(pem.data());
  size_t left = pem.size();
  bool ok = dctx && OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1;
  key->reset(raw);
  if (!ok || !*key) return ktserr::Plain(ktls::ErrorText("not an RSA public key in PEM"));
  return {};
}

// Writes key in PEM with the given selection and structure into out (a std::string or Secret).
template <class Out>
ktserr::Err EncodePEM(EVP_PKEY* key, int selection, const char* structure, Out* out) {
  ktls::EncoderCtxPtr ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr));
  ktls::BioPtr mem(BIO_new(BIO_s_secmem()));
  if (!ectx || !mem || OSSL_ENCODER_to_bio(ectx.get(), mem.get()) != 1) {
    return ktserr::Plain(ktls::ErrorText("cannot encode the RSA key"));
  }
  *out = Out(ossl::MemContents(mem.get()));
  return {};
}

}  // namespace

ktserr::Err WrapKYRKey(std::string_view publicKeyPEM, std::string_view dataKey,
                       std::string* wrapped) {
  wrapped->clear();
  PrivateKey pub;  // the owner type serves public keys as well
  if (ktserr::Err err = DecodePublicKey(publicKeyPEM, &pub)) return err;
  const auto* in = reinterpret_cast<const unsigned char*>(dataKey.data());
  ktls::PkeyCtxPtr ctx = ossl::NewOAEPContext(pub.get(), /*decrypt=*/false);
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, dataKey.size()) == 1;
  std::string out(len, '\0');
  ok = ok && EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                              dataKey.size()) == 1;
  if (!ok) return ktserr::Plain(ktls::ErrorText("RSA-OAEP wrapping failed"));
  out.resize(len);
  *wrapped = std::move(out);
  return {};
}

ktserr::Err GenerateRSAKey(int bits, Secret* privateKeyPEM, std::string* publicKeyPEM) {
  *privateKeyPEM = Secret();
  publicKeyPEM->clear();
  if (bits < 2048) return ktserr::Errorf("RSA keys need at least 2048 bits, not %d", bits);
  ktls::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
            EVP_PKEY_generate(ctx.get(), &raw) == 1;
  PrivateKey key(raw);
  if (!ok || !key) return ktserr::Plain(ktls::ErrorText("RSA key generation failed"));
  // "type-specific" gives PKCS #1 ("RSA PRIVATE KEY"), the form the service parses.
  if (ktserr::Err err = EncodePEM(key.get(), EVP_PKEY_KEYPAIR, "type-specific", privateKeyPEM)) {
    return err;
  }
  return EncodePEM(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", publicKeyPEM);
}

ktserr::Err GenerateDataKey(size_t bytes, Secret* key) {
  *key = Secret();
  if (bytes != 16 && bytes != 24 && bytes != 32) {
    return ktserr::Errorf("invalid AES key size %d", bytes);
  }
  Secret out(bytes);
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return ktserr::Plain(ktls::ErrorText("no random data key"));
  }
  *key = std::move(out);
  return {};
}

}  // namespace kcrypt
