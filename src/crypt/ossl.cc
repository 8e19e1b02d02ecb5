#include "crypt/ossl.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace kcrypt::ossl {

std::string ErrorText(std::string_view what) {
  std::string out(what);
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += first ? ": " : "; ";
    out += buf;
    first = false;
  }
  return out;
}

PKeyCtx NewOAEPContext(EVP_PKEY* key, bool decrypt) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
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
