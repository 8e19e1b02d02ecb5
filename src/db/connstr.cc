/*
 * Splits a configured MySQL address into host and port, with one error for a missing port and
 * another for a port that is not a number from 1 to 65535.
 */
#include "db/connstr.h"

#include "ksys/tcp.h"

namespace db {

ktserr::Err SplitMySQLAddress(std::string_view address, std::string* host, unsigned* port) {
  std::string h, p;
  const bool split = ksys::SplitHostPort(address, &h, &p);
  // Checked before ParsePort, so "host:" reports the missing port rather than a bad number.
  if (split && p.empty()) {
    return ktserr::Plain("invalid database address: no port after the host");
  }
  if (!split || !ksys::ParsePort(p, port)) {
    return ktserr::Plain("invalid database address: the port must be a number from 1 to 65535");
  }
  *host = std::move(h);
  return {};
}

}  // namespace db
