// RSA-OAEP unwrap with a private key given by the caller. The service's own unwrap always uses
// the host's key file, so the tool opens the wrapped key here, on crypt's OAEP set-up.
#include <openssl/evp.h>

#include "crypt/ossl.h"
#include "crypt/private_key.h"
#include "key_place.h"

namespace ctl {

ktserr::Err UnwrapWithPrivateKey(std::string_view privatePEM, std::string_view wrapped,
                                 kcrypt::Secret* dataKey) {
  *dataKey = kcrypt::Secret();
  kcrypt::PrivateKey key;
  if (ktserr::Err err = kcrypt::ParsePrivateKeyPEM(privatePEM, &key)) return err;
  kcrypt::ossl::PKeyCtx ctx = kcrypt::ossl::NewOAEPContext(key.get(), /*decrypt=*/true);
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, wrapped.size()) != 1) {
    return ktserr::Plain(kcrypt::ossl::ErrorText("the wrapped key does not decrypt"));
  }
  kcrypt::Secret out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, wrapped.size()) != 1) {
    return ktserr::Plain(kcrypt::ossl::ErrorText(
        "the wrapped key does not decrypt under this private key"));
  }
  out.Truncate(len);
  *dataKey = std::move(out);
  return {};
}

}  // namespace ctl
