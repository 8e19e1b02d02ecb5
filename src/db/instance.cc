#include <atomic>

#include "db/datastore.h"

namespace db {
namespace {

class CryptParams final : public ParamSource {
 public:
  ktserr::Err Creds(kcrypt::DBCreds* out) override { return kcrypt::GetDBCreds(out); }
  ktserr::Err SecureInfo(kcrypt::DBSecureInfo* out) override {
    return kcrypt::GetDBSecureInfo(out);
  }
  ktserr::Err ConnParam(std::string* out) override { return kcrypt::GetDBConnParam(out); }
};

std::atomic<Store*> g_override{nullptr};

}  // namespace

std::unique_ptr<ParamSource> CryptParamSource() { return std::make_unique<CryptParams>(); }

Store& Instance() {
  if (Store* s = g_override.load(std::memory_order_acquire)) return *s;
  // Created on first use under the static-initialisation guard; lives until the process ends.
  static sqlDb store(CryptParamSource());
  return store;
}

void SetInstanceForTest(Store* s) { g_override.store(s, std::memory_order_release); }

}  // namespace db
