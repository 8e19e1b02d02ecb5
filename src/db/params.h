// The database access parameters: address and credentials, TLS files, extra SQL Server settings,
// and ParamSource, where a store takes them from (OpenStore, store.h). The store owns them; crypt
// only opens the sealed password. Each call reads the configuration
// store afresh through crypt's source (kcrypt::CurrentSource), the one a test installs for both
// the parameters and the data key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ktserr/ktserr.h"

namespace db {

// The database address, user and password: all from the configuration store (password
// decrypted) or all from DB_URI/DB_USER/DB_PASS, never mixed. The store is used when "dburi" is
// readable and not empty; a failure there gives ErrInitDBFailed "Failed to get DB details" with
// the values obtained so far. The environment mode never fails.
struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;
};
ktserr::Err GetDBCreds(DBCreds* out);

// The secure flag text ("dbsecure") and the CA, client certificate and client key paths, with
// placeholder paths repaired (and written back). The first failed read ends the call with its
// error and the values read so far. No file is opened.
struct DBSecureInfo {
  std::string secure;
  std::string ca;
  std::string cert;
  std::string key;
};
ktserr::Err GetDBSecureInfo(DBSecureInfo* out);

// The extra SQL Server settings ("dbconnparam").
ktserr::Err GetDBConnParam(std::string* out);

// Where the access parameters come from: in the service, GetDBCreds, GetDBSecureInfo and
// GetDBConnParam; tests and the operators' tool give their own.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  virtual ktserr::Err Creds(DBCreds* out) = 0;
  virtual ktserr::Err SecureInfo(DBSecureInfo* out) = 0;
  virtual ktserr::Err ConnParam(std::string* out) = 0;
};

// The parameters as the service reads them (configuration store or environment).
std::unique_ptr<ParamSource> ServiceParamSource();

// Returns a path with the installation placeholder "kyr_prefixes/letc_kyr" replaced by "kyr".
// A value holding "kyr_prefixes" is written back to `parameter` (also when nothing was replaced);
// a failed write is logged and otherwise ignored.
std::string fixPath(std::string_view value, std::string_view parameter);

}  // namespace db
