// AES-GCM in the stored layout: encrypted text, 16-byte tag, 12-byte nonce.
#include <openssl/err.h>
#include <openssl/rand.h>

#include "crypt/crypt.h"
#include "crypt/ossl.h"
#include "crypt/seal.h"
#include "klog/klog.h"
#include "ktls/ktls.h"

namespace kcrypt {
namespace {

// DecryptGCM reads the nonce from the last 12 bytes of a stored value, and EncryptGCM writes it
// there.
constexpr size_t kNonceSize = 12;
// The tag sits between the text and the nonce. A stored value is therefore always 28 bytes longer
// than its plaintext.
constexpr size_t kTagSize = 16;

// The key length alone picks the AES variant. For example, 16 bytes gives AES-128-GCM and 20 bytes
// gives "invalid AES key size 20".
ktserr::Err CipherFor(size_t keyLen, const EVP_CIPHER** cipher) {
  switch (keyLen) {
    case 16:
      *cipher = EVP_aes_128_gcm();
      return {};
    case 24:
      *cipher = EVP_aes_192_gcm();
      return {};
    case 32:
      *cipher = EVP_aes_256_gcm();
      return {};
    default:
      return ktserr::Errorf("invalid AES key size %d", keyLen);
  }
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The result is a plain, uncoded error, so callers that look for an ErrorT find none.
ktserr::Err AuthFailed() { return ktserr::Plain("message authentication failed"); }

// Opens sealed (text then tag) with the nonce; false when it does not authenticate.
bool Open(const EVP_CIPHER* cipher, std::string_view key, std::string_view nonce,
          std::string_view sealed, Secret* plain) {
  // The caller guarantees sealed holds at least a tag. For a 36-byte stored value, sealed is 24
  // bytes: 8 bytes of text and a 16-byte tag.
  std::string_view text = sealed.substr(0, sealed.size() - kTagSize);
  std::string_view tag = sealed.substr(text.size());
  ktls::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // One spare byte keeps the buffer non-empty even when text is empty, as with a sealed empty
  // credential.
  Secret out(text.size() + 1);  // never empty: OpenSSL wants somewhere to write
  int n = 0;
  // The nonce length must be set after the cipher is chosen and before the key and nonce are
  // given. The expected tag is set after the update. The first step that fails stops the chain.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, Bytes(text),
                              static_cast<int>(text.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(Bytes(tag))) == 1;
  int fin = 0;
  // The tag is compared in the final step, so a tampered or wrongly keyed value fails here.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  // Clears the thread's OpenSSL error queue so a failed open leaves no queued reasons; the caller
  // reports only the plain authentication error.
  ERR_clear_error();
  if (!ok) return false;
  // n + fin is the plaintext length, which equals the text length for GCM.
  out.Truncate(static_cast<size_t>(n + fin));
  *plain = std::move(out);
  return true;
}

}  // namespace

ktserr::Err DecryptGCM(std::string_view stored, std::string_view key, Secret* plain) {
  *plain = Secret();
  klog::LogFields log{klog::kData, klog::kCrypt, {}};
  // Only sizes are logged, never key or text bytes.
  log.Debugf("Before Decrypt: %d\n", stored.size());
  log.Debugf("Key: %d\n", key.size());

  const EVP_CIPHER* cipher = nullptr;
  // The key size is checked before the value length, so a bad key with a short value reports the
  // key size. That error is not logged at error level.
  if (ktserr::Err err = CipherFor(key.size(), &cipher)) return err;
  // This compares only against the tag size. Values from 16 to 27 bytes pass here and fail at the
  // next check.
  if (stored.size() < kTagSize) {
    return ktserr::New(ktserr::ErrInternalError, "Failed to decrypt, ciphertext too short");
  }
  // The nonce is the last 12 bytes; a sealed text shorter than the tag cannot authenticate.
  std::string_view nonce = stored.substr(stored.size() - kNonceSize);
  std::string_view sealed = stored.substr(0, stored.size() - kNonceSize);
  // For a 20-byte value, sealed is 8 bytes and authentication fails without calling OpenSSL. For
  // 28 bytes of junk, the text is empty and the tag does not match.
  if (sealed.size() < kTagSize || !Open(cipher, key, nonce, sealed, plain)) {
    ktserr::Err err = AuthFailed();
    // Logged at error level here, and again at debug by DecryptWithKYREncKeyStr when it wraps the
    // error.
    klog::LogFields{klog::kData, klog::kCrypt, err}.Errorf("Failed to decrypt : %v\n", err);
    return err;
  }
  return {};
}

ktserr::Err EncryptGCM(std::string_view key, std::string_view plain, std::string* stored) {
  stored->clear();
  const EVP_CIPHER* cipher = nullptr;
  if (ktserr::Err err = CipherFor(key.size(), &cipher)) return err;
  unsigned char nonce[kNonceSize];
  // A fresh random nonce for each sealing, so sealing the same plaintext twice gives two different
  // stored values.
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return ktserr::Plain(ktls::ErrorText("no random nonce"));
  }
  // Sized exactly: "s3cret" gives 6 + 16 + 12 = 34 bytes.
  std::string out(plain.size() + kTagSize + kNonceSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  ktls::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // GCM output is as long as its input, so the tag goes directly after the text at o +
  // plain.size().
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), o, &n, Bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), o + n, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plain.size()) == 1;
  if (!ok) return ktserr::Plain(ktls::ErrorText("AES-GCM sealing failed"));
  // The nonce is written last, after the tag, which completes the layout DecryptGCM expects.
  std::copy(nonce, nonce + kNonceSize, o + plain.size() + kTagSize);
  *stored = std::move(out);
  return {};
}

}  // namespace kcrypt
