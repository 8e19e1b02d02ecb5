// Credentials sealed under the data key.
#include "crypt/crypt.h"
#include "crypt/key_state.h"
#include "crypt/source.h"
#include "klog/klog.h"

namespace kcrypt {

ktserr::Err DecryptWithKYREncKeyStr(std::string_view stored, std::string* plain) {
  plain->clear();
  Secret key;
  // CopyDataKey copies the held key under its lock into a local buffer; an empty copy means no
  // unwrap has succeeded yet.
  if (!CopyDataKey(&key)) {
    return ktserr::New(ktserr::ErrInternalError, "Failed to decrypt the cred, nocred");
  }
  Secret clear;
  // Any DecryptGCM failure (key size, short value, authentication) becomes the single cause of
  // this error.
  if (ktserr::Err cause = DecryptGCM(stored, key.View(), &clear)) {
    ktserr::Err err = ktserr::New(ktserr::ErrInternalError, "Failed to decrypt the cred", cause);
    // Logged at debug only; DecryptGCM has already logged authentication failures at error level.
    klog::LogFields{klog::kEncrypt, klog::kCrypt, err}.Debug(err);
    return err;
  }
  plain->assign(clear.View());
  return {};
}

ktserr::Err GetEncryptedFromZK(std::string_view name, std::string* plain) {
  plain->clear();
  std::string stored;
  // A store error is returned before decryption is tried, so the caller sees it unwrapped.
  if (ktserr::Err err = CurrentSource().GetConfigParam(name, &stored)) return err;
  return DecryptWithKYREncKeyStr(stored, plain);
}

}  // namespace kcrypt
