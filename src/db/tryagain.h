// Which database failures mean "try again": the server could not be reached, the connection
// broke, a time limit ended the statement, or the server refused it for a passing state of its
// own (read-only during a fail-over, a full disk or log, too many connections). The message is
// then kept and offered again. Every other failure, data the database rejects above all, is
// final for that message. Internal to the store.
#pragma once

#include <string>

namespace db {

// A Connector/C or MySQL/MariaDB server error number.
bool MySQLTryAgain(int number);

// A MySQL/MariaDB refusal that lasts as long as the server's state (read-only, disk full, lock
// waits, a table or grant gone): never a batch's fault (see IsOutage).
bool MySQLOutage(int number);

// A SQL Server error number that refuses every statement while the server is in a passing state
// (memory, locks, a table or grant gone, a full log, a database moving): never a row's fault.
bool SQLServerOutage(int native);

// An ODBC (FreeTDS, SQL Server) failure: its SQLSTATE and the server's native error number.
bool ODBCTryAgain(const std::string& sqlstate, int native);

}  // namespace db
