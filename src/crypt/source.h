// Where crypt reads its inputs: the configuration store and the default private-key directory.
// The service uses the configuration store (kzk) and the fixed directory rule; tests install
// their own source so the crypto and the parsing run without ZooKeeper or files at absolute
// paths.
#pragma once

#include <string>
#include <string_view>

#include "ktserr/ktserr.h"

namespace kcrypt {

class Source {
 public:
  virtual ~Source() = default;
  // As kzk::GetConfigParam / SetConfigParam / GetServerKeyConfig.
  virtual ktserr::Err GetConfigParam(std::string_view name, std::string* value) = 0;
  virtual ktserr::Err SetConfigParam(std::string_view name, std::string_view value) = 0;
  virtual ktserr::Err GetServerKeyConfig(std::string_view uuid, bool* exists,
                                         std::string* data) = 0;
  // The directory of "eprivatekey.pem" when none is named.
  virtual std::string DefaultKeyDir() = 0;
};

// The source in use: the one installed by SetSourceForTest, else the service's own.
Source& CurrentSource();

// Installs s (not owned; nullptr restores the service's source). Call it while no other thread
// uses crypt.
void SetSourceForTest(Source* s);

// Forgets the held data key and private key, so the next InitKYRKeys starts afresh.
void ResetKeysForTest();

// "/etc/opt/dravel/kyr/certs" when its status can be read, else "/certs".
std::string DefaultKeyDirRule();

}  // namespace kcrypt
