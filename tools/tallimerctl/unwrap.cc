// The unwrap of the set-secret and position commands: the service's own parse and unwrap, with a
// private key given by the operator instead of the host's key file.
#include "crypt/crypt.h"
#include "crypt/private_key.h"
#include "key_place.h"

namespace ctl {

ktserr::Err UnwrapWithPrivateKey(std::string_view privatePEM, std::string_view wrapped,
                                 kcrypt::Secret* dataKey) {
  *dataKey = kcrypt::Secret();
  kcrypt::PrivateKey key;
  if (ktserr::Err err = kcrypt::ParsePrivateKeyPEM(privatePEM, &key)) return err;
  if (ktserr::Err err = kcrypt::UnwrapWithKey(key.get(), wrapped, dataKey)) {
    return ktserr::Wrap("the wrapped key does not decrypt under this private key", err);
  }
  return {};
}

}  // namespace ctl
