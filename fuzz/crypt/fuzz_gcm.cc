// Opening stored credentials: any bytes under any key size must fail cleanly or open, and what
// EncryptGCM seals must open to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypt/crypt.h"
#include "crypt/seal.h"
#include "klog/klog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  klog::KlogInit(klog::Logger{.LogLevel = "panic"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr size_t kKeySizes[] = {16, 24, 32, 0, 20};
  const size_t keyLen = kKeySizes[data[0] % 5];
  const std::string key(keyLen, static_cast<char>(data[0]));
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  kcrypt::Secret plain;
  ktserr::Err err = kcrypt::DecryptGCM(input, key, &plain);
  if (err && !plain.empty()) std::abort();  // a failure never yields bytes

  std::string stored;
  if (kcrypt::EncryptGCM(key, input, &stored)) {
    if (keyLen == 16 || keyLen == 24 || keyLen == 32) std::abort();
    return 0;
  }
  if (stored.size() != input.size() + 28) std::abort();
  if (kcrypt::DecryptGCM(stored, key, &plain) || plain.View() != input) std::abort();
  return 0;
}
