// MySQL/MariaDB connections through MariaDB Connector/C. Internal to the store.
#pragma once

#include <memory>

#include "db/conn.h"
#include "db/connstr.h"

namespace db {

// Opens TCP connections with the settings; with settings.tls, verified TLS 1.2/1.3 with the CA,
// client certificate and key files. Every connection gets the client time limits of limits and,
// on connecting, the server's lock wait and (MariaDB) statement time limits for its session.
// Never turns on the library's automatic reconnect: a statement handle would not survive it.
std::unique_ptr<Connector> NewMySQLConnector(MySQLSettings settings, DBLimits limits);

// The error of a Connector/C call as a DriverError, classified.
ktserr::Err MySQLError(int number, const char* sqlstate, const char* message);

}  // namespace db
