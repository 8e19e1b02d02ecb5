// The private-key parser: the input as the whole key file, and as the bytes of a PEM block (so
// the DER checks see it). Parsing must never crash, and a key it accepts must be usable.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypt/private_key.h"
#include "klog/klog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  klog::KlogInit(klog::Logger{.LogLevel = "panic"});
  return 0;
}

namespace {

void Parse(std::string_view pem) {
  kcrypt::PrivateKey key;
  ktserr::Err err = kcrypt::ParsePrivateKeyPEM(pem, &key);
  if (!err && (!key || EVP_PKEY_get_bits(key.get()) <= 0)) std::abort();
  if (err && key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parse(std::string_view(reinterpret_cast<const char*>(data), size));

  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), data, static_cast<int>(size));
  b64.resize(static_cast<size_t>(n));
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END RSA PRIVATE KEY-----\n";
  Parse(pem);
  return 0;
}
