#include "db/connstr.h"

#include "db/engine.h"
#include "ksys/tcp.h"

namespace db {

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

ConnSettings databaseSettings(DatastoreType engine, std::string_view address, std::string_view user,
                              std::string_view password, std::string_view database,
                              const SecureSettings& secure, std::string_view extra) {
  return EngineOf(engine).Settings(address, user, password, database, secure, extra);
}

}  // namespace db
