#include "db/datastore.h"

namespace db {
namespace {

class ServiceParams final : public ParamSource {
 public:
  ktserr::Err Creds(DBCreds* out) override { return GetDBCreds(out); }
  ktserr::Err SecureInfo(DBSecureInfo* out) override { return GetDBSecureInfo(out); }
  ktserr::Err ConnParam(std::string* out) override { return GetDBConnParam(out); }
};

}  // namespace

std::unique_ptr<ParamSource> ServiceParamSource() { return std::make_unique<ServiceParams>(); }

ktserr::Err OpenStore(std::unique_ptr<ParamSource> params, std::unique_ptr<Store>* out) {
  auto store = std::make_unique<sqlDb>(std::move(params));
  if (ktserr::Err err = store->Init()) return err;
  *out = std::move(store);
  return {};
}

Store& Instance() {
  // Created on first use under the static-initialisation guard; lives until the process ends.
  static sqlDb store(ServiceParamSource());
  return store;
}

}  // namespace db
