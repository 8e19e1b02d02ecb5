// The service key: finding the wrapped data key, unwrapping it, holding it.
#include <openssl/err.h>

#include <cstdlib>

#include "crypt/crypt.h"
#include "crypt/key_state.h"
#include "crypt/ossl.h"
#include "crypt/source.h"
#include "klog/klog.h"
#include "ksync/mutex.h"
#include "ktls/ktls.h"

namespace kcrypt {
namespace {

constexpr char kWrappedKeyFile[] = ".creds/.encKYRKey";
constexpr char kWrappedKeyParam[] = "kyrkey";

// Written by the start-up thread, read by any; the lock keeps readers and a test reset apart.
struct KeyState {
  ksync::Mutex mu;
  Secret dataKey GUARDED_BY(mu);         // empty until an unwrap succeeded; never replaced
  PrivateKey privateKey GUARDED_BY(mu);  // absent until loaded; a failed load leaves it absent
};

KeyState& State() {
  static KeyState* s = new KeyState;  // never destroyed: readers may outlive static teardown
  return *s;
}

bool HaveDataKey() {
  ksync::MutexLock lock(State().mu);
  return !State().dataKey.empty();
}

// The search's failure when the UUID's server-key node is missing: one value, so that the logging
// can tell it apart.
const ktserr::Err& NoServerKeyNode() {
  static const ktserr::Err kErr = ktserr::Plain("Failed to get kyrKey from zookeeper.");
  return kErr;
}

// Finds the wrapped key and unwraps it into the held data key.
ktserr::Err LoadDataKey() {
  if (HaveDataKey()) return {};
  const klog::LogFields log{klog::kEncrypt, klog::kCrypt, {}};
  std::string wrapped;
  WrappedKeyPlace from;
  ktserr::Err err = FindWrappedKYRKey(&wrapped, &from);
  if (from.kind == WrappedKeyPlace::kFile) {
    log.Errorf("Failed to get kyrKey from zookeeper, reading from file");
    if (err) klog::LogFields{klog::kEncrypt, klog::kCrypt, err}.Error(err);
  } else if (err.Is(NoServerKeyNode())) {
    log.Errorf("Failed to get kyrKey from zookeeper:%v", ktserr::Err());
  } else if (err) {
    klog::LogFields{klog::kEncrypt, klog::kCrypt, err}.Errorf(
        "Failed to get kyrKey from zookeeper:%v", err);
  }
  if (err) return err;

  Secret key;
  err = UnwrapKYRKey(wrapped, &key);
  if (!err && !key.empty()) {
    ksync::MutexLock lock(State().mu);
    if (State().dataKey.empty()) State().dataKey = std::move(key);
  }
  return err;
}

}  // namespace

WrappedKeyPlace StoreKeyPlace() {
  const char* uuid = std::getenv("UUID");
  if (uuid != nullptr && *uuid != '\0') return {WrappedKeyPlace::kServerKeyNode, uuid};
  return {WrappedKeyPlace::kParam, kWrappedKeyParam};
}

ktserr::Err FindWrappedKYRKey(std::string* wrapped, WrappedKeyPlace* from) {
  wrapped->clear();
  Source& src = CurrentSource();
  *from = StoreKeyPlace();
  if (from->kind == WrappedKeyPlace::kServerKeyNode) {
    bool exists = false;
    if (ktserr::Err err = src.GetServerKeyConfig(from->name, &exists, wrapped)) return err;
    if (!exists) return NoServerKeyNode();
  } else if (ktserr::Err err = src.GetConfigParam(from->name, wrapped)) {
    return err;
  }
  if (!wrapped->empty()) return {};

  *from = {WrappedKeyPlace::kFile, kWrappedKeyFile};
  Secret fileBytes;
  ktserr::Err readErr = ktls::ReadFile(kWrappedKeyFile, &fileBytes);
  wrapped->assign(fileBytes.View());
  if (readErr || wrapped->empty()) {
    return ktserr::New(ktserr::ErrConfigNotFound, "Failed to get kyrKey from Zookeeper/file",
                       readErr);
  }
  return {};
}

// OpenSSL blinds the private-key operation with its own system-seeded random source.
ktserr::Err UnwrapWithKey(EVP_PKEY* key, std::string_view wrapped, Secret* dataKey) {
  *dataKey = Secret();
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  ktls::PkeyCtxPtr ctx = ossl::NewOAEPContext(key, /*decrypt=*/true);
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, wrapped.size()) == 1;
  if (!ok) return ktserr::Plain(ktls::ErrorText("RSA-OAEP decryption failed"));
  Secret buf(len + 1);
  if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, in, wrapped.size()) != 1) {
    return ktserr::Plain(ktls::ErrorText("RSA-OAEP decryption failed"));
  }
  buf.Truncate(len);
  *dataKey = std::move(buf);
  return {};
}

ktserr::Err InitKYRKeys() {
  if (ktserr::Err err = LoadDataKey()) {
    ktserr::Err wrapped = ktserr::New(ktserr::ErrInternalError, "Failed to get the kyrKey", err);
    klog::Error{wrapped};
    return wrapped;
  }
  klog::Debug{"Initialized KYR keys successfully"};
  return {};
}

ktserr::Err UnwrapKYRKey(std::string_view wrapped, Secret* dataKey) {
  *dataKey = Secret();
  ksync::MutexLock lock(State().mu);
  if (!State().privateKey) {
    PrivateKey loaded;
    if (ktserr::Err err = ReadPrivateFromKeyFiles("", &loaded)) return err;
    State().privateKey = std::move(loaded);
  }
  if (ktserr::Err cause = UnwrapWithKey(State().privateKey.get(), wrapped, dataKey)) {
    ktserr::Err err = ktserr::New(ktserr::ErrInternalError, "Failed to decrypt kyrKey", cause);
    klog::LogFields{klog::kAuth, klog::kCrypt, err}.Error(err);
    return err;
  }
  return {};
}

bool CopyDataKey(Secret* key) {
  ksync::MutexLock lock(State().mu);
  *key = Secret(State().dataKey.View());
  return !key->empty();
}

void ResetKeysForTest() {
  ksync::MutexLock lock(State().mu);
  State().dataKey.Clear();
  State().privateKey.reset();
}

}  // namespace kcrypt
