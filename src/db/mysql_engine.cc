// The MySQL/MariaDB engine: typed settings, the client's TLS files checked before connecting,
// connections through Connector/C (mysql_conn.cc) and the dialect of mysql_dialect.cc.
#include "db/engine.h"
#include "db/mysql_conn.h"
#include "db/tryagain.h"
#include "klog/klog.h"
#include "ktls/ktls.h"

namespace db {
namespace {

// The CA file holds at least one certificate, and the client certificate and key load and match.
ktserr::Err CheckClientTLSFiles(const SecureSettings& secure) {
  const klog::LogFields log{klog::kEncrypt, klog::kCrypt, {}};
  ktls::Secret ca;
  if (ktserr::Err err = ktls::ReadFile(secure.ca, &ca)) {
    log.Errorf("Unable to read Database CA cert - err:%v", err);
    return err;
  }
  if (ktls::CountCertificates(ca.View()) == 0) {
    log.Errorf("Failed to Append certs from pem");
    return ktserr::Plain("no certificate found in the database CA file");
  }
  if (ktserr::Err err = ktls::CheckKeyPair(secure.cert, secure.key)) {
    log.Errorf("Unable to Load DB client cert and client key - err:%v", err);
    return err;
  }
  return {};
}

class MySQLEngineImpl final : public Engine {
 public:
  DatastoreType Type() const override { return kMySQL; }
  // "host:port": the only engine whose address holds a port.
  bool Names(std::string_view address) const override {
    return address.find(':') != std::string_view::npos;
  }
  const Dialect& SQL() const override { return MySQLDialect(); }
  ConnSettings Settings(std::string_view address, std::string_view user, std::string_view password,
                        std::string_view database, const SecureSettings& secure,
                        std::string_view) const override {
    ConnSettings out;
    out.engine = kMySQL;
    MySQLSettings& m = out.mysql;
    m.address = address;
    m.user = user;
    m.password = password;
    m.database = database;
    m.tls = secure.on;
    if (secure.on) {
      m.ca = secure.ca;
      m.cert = secure.cert;
      m.key = secure.key;
    }
    return out;
  }
  // The settings are typed: nothing in them can turn TLS off.
  ktserr::Err CheckSecureSettings(const ConnSettings&) const override { return {}; }
  ktserr::Err CheckTLSFiles(const SecureSettings& secure) const override {
    return CheckClientTLSFiles(secure);
  }
  ktserr::Err OpenConnector(const ConnSettings& settings, const DBLimits& limits,
                            std::unique_ptr<Connector>* out) const override {
    *out = NewMySQLConnector(settings.mysql, limits);
    return {};
  }
  bool TryAgain(const DriverError& err) const override { return MySQLTryAgain(err.Number()); }
};

}  // namespace

const Engine& MySQLEngine() {
  static const MySQLEngineImpl kE;
  return kE;
}

}  // namespace db
