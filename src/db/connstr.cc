#include "db/connstr.h"

#include "db/ado_text.h"
#include "db/dialect.h"
#include "db/store.h"
#include "ksys/tcp.h"

namespace db {
namespace {

// The encrypted-connection settings appended in secure mode: encryption for the whole
// connection and a verified server certificate (chain and the host name of the server), with
// the CA file as trusted root or, without one, the system's roots.
std::string secureADO(const SecureSettings& secure) {
  std::string out = ";encrypt=true;TrustServerCertificate=false";
  if (!secure.ca.empty()) out += ";certificate=" + QuoteADOValue(secure.ca);
  return out;
}

}  // namespace

ktserr::Err SplitMySQLAddress(std::string_view address, std::string* host, unsigned* port) {
  std::string h, p;
  const bool split = ksys::SplitHostPort(address, &h, &p);
  if (split && p.empty()) {
    return ktserr::Plain("invalid database address: no port after the host");
  }
  if (!split || !ksys::ParsePort(p, port)) {
    return ktserr::Plain("invalid database address: the port must be a number from 1 to 65535");
  }
  *host = std::move(h);
  return {};
}

ConnSettings serverSettings(DatastoreType engine, std::string_view address, std::string_view user,
                            std::string_view password, const SecureSettings& secure,
                            std::string_view extra) {
  return databaseSettings(engine, address, user, password, "", secure, extra);
}

ConnSettings databaseSettings(DatastoreType engine, std::string_view address,
                              std::string_view user, std::string_view password,
                              std::string_view database, const SecureSettings& secure,
                              std::string_view extra) {
  ConnSettings out;
  out.engine = engine;
  if (engine == MySQL) {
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
  std::string& s = out.mssql;
  s.append(address);
  s += ";user id=" + QuoteADOValue(user);
  s += ";password=" + QuoteADOValue(password);
  if (!database.empty()) {
    s += ";database=" + QuoteADOValue(database);
    s += ";connection timeout=0;dial timeout=30";
  }
  if (secure.on) s += secureADO(secure);
  s.append(extra);
  return out;
}

std::string getCreateDBQuery(DatastoreType engine, std::string_view database) {
  return DialectOf(engine).CreateDatabase(database);
}

}  // namespace db
