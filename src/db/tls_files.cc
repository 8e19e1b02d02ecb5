// The TLS files of secure MySQL, checked before the first connection so that a bad file fails
// start-up with its own message rather than as a connection error.
#include "db/datastore.h"
#include "klog/klog.h"
#include "ktls/ktls.h"

namespace db {

ktserr::Err CheckMySQLTLSFiles(const SecureSettings& secure) {
  const klog::LogFields log{klog::ENCRYPT, klog::CRYPT, {}};
  ktls::Secret ca;
  if (ktserr::Err err = ktls::ReadFile(secure.ca, &ca)) {
    log.Errorf("Unable to read Database CA cert - err:%v", err);
    return err;
  }
  if (ktls::CountCertificates(ca.view()) == 0) {
    log.Errorf("Failed to Append certs from pem");
    return ktserr::Plain("no certificate found in the database CA file");
  }
  if (ktserr::Err err = ktls::CheckKeyPair(secure.cert, secure.key)) {
    log.Errorf("Unable to Load DB client cert and client key - err:%v", err);
    return err;
  }
  return {};
}

}  // namespace db
