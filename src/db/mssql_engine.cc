// The SQL Server engine: the ADO-style settings text (ado_text.h) and its check in secure mode,
// connections through unixODBC and FreeTDS (odbc_conn.cc) on the text mapped onto FreeTDS
// (freetds_map.h, freetds_conf.h), and the dialect of mssql_dialect.cc.
#include "db/ado_text.h"
#include "db/engine.h"
#include "db/freetds_conf.h"
#include "db/freetds_map.h"
#include "db/odbc_conn.h"
#include "db/tls_policy.h"
#include "db/tryagain.h"

namespace db {
namespace {

// The encrypted-connection settings appended in secure mode: encryption for the whole
// connection and a verified server certificate (chain and the host name of the server), with
// the CA file as trusted root or, without one, the system's roots.
std::string SecureADO(const SecureSettings& secure) {
  std::string out = ";encrypt=true;TrustServerCertificate=false";
  if (!secure.ca.empty()) out += ";certificate=" + QuoteADOValue(secure.ca);
  return out;
}

// Settings that name no database server: every connection attempt fails, as connecting to
// nowhere would.
class NoServerConnector final : public Connector {
 public:
  ktserr::Err Open(std::unique_ptr<Conn>*) override {
    return ktserr::Plain("sql: no database server named: the database address is empty");
  }
};

class SQLServerEngineImpl final : public Engine {
 public:
  DatastoreType Type() const override { return kSQLServer; }
  // A server name, or settings text, without a ':'.
  bool Names(std::string_view address) const override {
    return address.find(':') == std::string_view::npos;
  }
  const Dialect& SQL() const override { return SQLServerDialect(); }
  ConnSettings Settings(std::string_view address, std::string_view user, std::string_view password,
                        std::string_view database, const SecureSettings& secure,
                        std::string_view extra) const override {
    ConnSettings out;
    out.engine = kSQLServer;
    std::string& s = out.mssql;
    s.append(address);
    s += ";user id=" + QuoteADOValue(user);
    s += ";password=" + QuoteADOValue(password);
    if (!database.empty()) {
      s += ";database=" + QuoteADOValue(database);
      s += ";connection timeout=0;dial timeout=30";
    }
    if (secure.on) s += SecureADO(secure);
    s.append(extra);
    return out;
  }
  ktserr::Err CheckSecureSettings(const ConnSettings& settings) const override {
    return CheckSecureKept(settings.mssql);
  }
  // FreeTDS reads the CA file itself, when connecting.
  ktserr::Err CheckTLSFiles(const SecureSettings&) const override { return {}; }
  // The settings text is mapped onto FreeTDS and freetds.conf written (with the server section
  // when the certificate must be verified).
  ktserr::Err OpenConnector(const ConnSettings& settings, const DBLimits& limits,
                            std::unique_ptr<Connector>* out) const override {
    FreeTDSTarget target;
    if (ktserr::Err err = MapToFreeTDS(settings.mssql, limits.statementSeconds, &target)) {
      return err;
    }
    // Also without a section: the file FREETDSCONF names then exists and says nothing, so no
    // other freetds.conf is read.
    if (ktserr::Err err = WriteFreeTDSConf(target.confSection)) return err;
    if (target.encrypted) {
      if (ktserr::Err err = EnsureTLSPolicy()) return err;
    }
    if (target.noServer) {
      *out = std::make_unique<NoServerConnector>();
      return {};
    }
    *out = NewODBCConnector(std::move(target.odbc), target.loginTimeoutSeconds,
                            limits.statementSeconds);
    return {};
  }
  bool TryAgain(const DriverError& err) const override {
    return ODBCTryAgain(err.SQLState(), err.Number());
  }
};

}  // namespace

const Engine& SQLServerEngine() {
  static const SQLServerEngineImpl kE;
  return kE;
}

}  // namespace db
