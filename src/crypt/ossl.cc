#include "crypt/ossl.h"

#include <openssl/rsa.h>

namespace kcrypt::ossl {

ktls::PkeyCtxPtr NewOAEPContext(EVP_PKEY* key, bool decrypt) {
  ktls::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx &&
            (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1;
  if (!ok) ctx.reset();
  return ctx;
}

std::string_view MemContents(BIO* mem) {
  char* p = nullptr;
  long n = BIO_get_mem_data(mem, &p);
  return n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace kcrypt::ossl
