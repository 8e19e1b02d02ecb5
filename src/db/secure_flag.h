// The secure flag of the database access parameters ("dbsecure") and the TLS part they carry.
// Internal to the store.
#pragma once

#include <string>
#include <string_view>

#include "ktserr/ktserr.h"

namespace db {

// The TLS part of the access parameters; on is the secure flag as ParseSecureFlag reads it.
struct SecureSettings {
  bool on = false;
  std::string ca;
  std::string cert;
  std::string key;
};

// Reads the "dbsecure" text, in any letter case: "yes", "true", "on" and "1" turn secure mode on;
// "no", "false", "off", "0" and the empty text leave it off. Any other text is an error naming
// the parameter and the value: a setting that may have meant TLS never gives a plaintext
// connection.
ktserr::Err ParseSecureFlag(std::string_view text, bool* on);

}  // namespace db
