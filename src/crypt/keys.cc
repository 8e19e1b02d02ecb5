// The service key: finding the wrapped data key, unwrapping it, holding it.
#include <openssl/err.h>

#include <cstdlib>

#include "crypt/crypt.h"
#include "crypt/files.h"
#include "crypt/key_state.h"
#include "crypt/ossl.h"
#include "crypt/source.h"
#include "klog/klog.h"
#include "ksync/mutex.h"

namespace kcrypt {
namespace {

constexpr char kWrappedKeyFile[] = ".creds/.encKYRKey";

// Written by the start-up thread, read by any; the lock keeps readers and a test reset apart.
struct KeyState {
  ksync::Mutex mu;
  Secret dataKey GUARDED_BY(mu);         // empty until an unwrap succeeded; never replaced
  PrivateKey privateKey GUARDED_BY(mu);  // absent until loaded; a failed load leaves it absent
};

KeyState& state() {
  static KeyState* s = new KeyState;  // never destroyed: readers may outlive static teardown
  return *s;
}

bool haveDataKey() {
  ksync::MutexLock lock(state().mu);
  return !state().dataKey.empty();
}

// OpenSSL blinds the private-key operation with its own system-seeded random source.
ktserr::Err oaepDecrypt(EVP_PKEY* pkey, std::string_view wrapped, Secret* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  ossl::PKeyCtx ctx = ossl::NewOAEPContext(pkey, /*decrypt=*/true);
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, wrapped.size()) == 1;
  if (!ok) return ktserr::Plain(ossl::ErrorText("RSA-OAEP decryption failed"));
  Secret buf(len + 1);
  if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, in, wrapped.size()) != 1) {
    return ktserr::Plain(ossl::ErrorText("RSA-OAEP decryption failed"));
  }
  buf.Truncate(len);
  *out = std::move(buf);
  return {};
}

// Finds the wrapped key and unwraps it into the held data key.
ktserr::Err loadDataKey() {
  if (haveDataKey()) return {};
  const klog::LogFields log{klog::ENCRYPT, klog::CRYPT, {}};
  Source& src = CurrentSource();

  const char* envUUID = std::getenv("UUID");
  std::string uuid = envUUID ? envUUID : "";
  std::string wrapped;
  if (!uuid.empty()) {
    bool exists = false;
    if (ktserr::Err err = src.GetServerKeyConfig(uuid, &exists, &wrapped)) {
      klog::LogFields{klog::ENCRYPT, klog::CRYPT, err}.Errorf(
          "Failed to get kyrKey from zookeeper:%v", err);
      return err;
    }
    if (!exists) {
      log.Errorf("Failed to get kyrKey from zookeeper:%v", ktserr::Err());
      return ktserr::Plain("Failed to get kyrKey from zookeeper.");
    }
  } else if (ktserr::Err err = src.GetConfigParam("kyrkey", &wrapped)) {
    klog::LogFields{klog::ENCRYPT, klog::CRYPT, err}.Errorf(
        "Failed to get kyrKey from zookeeper:%v", err);
    return err;
  }

  ktserr::Err readErr;
  if (wrapped.empty()) {
    log.Errorf("Failed to get kyrKey from zookeeper, reading from file");
    Secret fileBytes;
    readErr = ReadWholeFile(kWrappedKeyFile, &fileBytes);
    wrapped.assign(fileBytes.view());
  }
  if (readErr || wrapped.empty()) {
    ktserr::Err err =
        ktserr::New("ErrConfigNotFound", "Failed to get kyrKey from Zookeeper/file", readErr);
    klog::LogFields{klog::ENCRYPT, klog::CRYPT, err}.Error(err);
    return err;
  }

  Secret key;
  ktserr::Err err = UnwrapKYRKey(wrapped, &key);
  if (!err && !key.empty()) {
    ksync::MutexLock lock(state().mu);
    if (state().dataKey.empty()) state().dataKey = std::move(key);
  }
  return err;
}

}  // namespace

ktserr::Err InitKYRKeys() {
  if (ktserr::Err err = loadDataKey()) {
    ktserr::Err wrapped = ktserr::New("ErrInternalError", "Failed to get the kyrKey", err);
    klog::Error{wrapped};
    return wrapped;
  }
  klog::Debug{"Initialized KYR keys successfully"};
  return {};
}

ktserr::Err UnwrapKYRKey(std::string_view wrapped, Secret* dataKey) {
  *dataKey = Secret();
  ksync::MutexLock lock(state().mu);
  if (!state().privateKey) {
    PrivateKey loaded;
    if (ktserr::Err err = ReadPrivateFromKeyFiles("", &loaded)) return err;
    state().privateKey = std::move(loaded);
  }
  if (ktserr::Err cause = oaepDecrypt(state().privateKey.get(), wrapped, dataKey)) {
    ktserr::Err err = ktserr::New("ErrInternalError", "Failed to decrypt kyrKey", cause);
    klog::LogFields{klog::AUTH, klog::CRYPT, err}.Error(err);
    return err;
  }
  return {};
}

bool CopyDataKey(Secret* key) {
  ksync::MutexLock lock(state().mu);
  *key = Secret(state().dataKey.view());
  return !key->empty();
}

void ResetKeysForTest() {
  ksync::MutexLock lock(state().mu);
  state().dataKey.Clear();
  state().privateKey.reset();
}

}  // namespace kcrypt
