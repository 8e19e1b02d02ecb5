#include "crypt/source.h"

#include <sys/stat.h>

#include <atomic>

#include "ktls/ktls.h"
#include "kzk/kzk.h"

namespace kcrypt {
namespace {

class StoreSource final : public Source {
 public:
  ktserr::Err GetConfigParam(std::string_view name, std::string* value) override {
    return kzk::GetConfigParam(name, value);
  }
  ktserr::Err SetConfigParam(std::string_view name, std::string_view value) override {
    return kzk::SetConfigParam(name, value);
  }
  ktserr::Err GetServerKeyConfig(std::string_view uuid, bool* exists, std::string* data) override {
    return kzk::GetServerKeyConfig(uuid, exists, data);
  }
  std::string DefaultKeyDir() override { return DefaultKeyDirRule(); }
};

StoreSource g_store;
std::atomic<Source*> g_override{nullptr};

}  // namespace

Source& CurrentSource() {
  Source* s = g_override.load(std::memory_order_acquire);
  return s ? *s : g_store;
}

void SetSourceForTest(Source* s) { g_override.store(s, std::memory_order_release); }

std::string DefaultKeyDirRule() {
  // Unlike ktls::FileExists, any failure to read the status counts as missing.
  struct stat st;
  return ::stat(ktls::kCertDir, &st) == 0 ? ktls::kCertDir : "/certs";
}

}  // namespace kcrypt
