// The "try again" and outage codes of both engines, in one place, and the text and retriability
// of a driver's error.
#include "db/tryagain.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <iterator>

#include "db/engine.h"
#include "kfmt/kfmt.h"

namespace db {
namespace {

// MySQL/MariaDB: client-library and server error numbers.
constexpr int kMySQLTryAgain[] = {
    // The client could not reach the server or lost it.
    CR_SOCKET_CREATE_ERROR,   // 2001 cannot create a socket
    CR_CONNECTION_ERROR,      // 2002 cannot connect (local socket)
    CR_CONN_HOST_ERROR,       // 2003 cannot connect to the host
    CR_IPSOCK_ERROR,          // 2004 cannot create a TCP socket
    CR_UNKNOWN_HOST,          // 2005 host name does not resolve
    CR_SERVER_GONE_ERROR,     // 2006 server has gone away
    CR_SERVER_HANDSHAKE_ERR,  // 2012 handshake failed
    CR_SERVER_LOST,           // 2013 lost during a query; also the client's read/write timeout
    CR_SSL_CONNECTION_ERROR,  // 2026 TLS handshake failed
    CR_SERVER_LOST_EXTENDED,  // 2055 lost, with the system error
    CR_ERR_NET_READ,          // 5013 read from the server failed
    CR_ERR_NET_WRITE,         // 5014 write to the server failed
    // The server answered but cannot take the statement now.
    ER_DISK_FULL,                  // 1021 disk full
    ER_CON_COUNT_ERROR,            // 1040 too many connections
    ER_SERVER_SHUTDOWN,            // 1053 server shutdown in progress
    ER_RECORD_FILE_FULL,           // 1114 the table is full
    ER_ERROR_DURING_COMMIT,        // 1180 commit failed
    ER_LOCK_WAIT_TIMEOUT,          // 1205 lock wait timeout (row or metadata lock)
    ER_LOCK_DEADLOCK,              // 1213 chosen as deadlock victim
    ER_OPTION_PREVENTS_STATEMENT,  // 1290 server option forbids it (--read-only)
    ER_QUERY_INTERRUPTED,          // 1317 statement interrupted (killed)
    ER_READ_ONLY_MODE,             // 1836 server in read-only mode
    ER_CONNECTION_KILLED,          // 1927 connection killed
    ER_STATEMENT_TIMEOUT,          // 1969 max_statement_time exceeded
    // The table or the grant the inserts need is gone: every row would fail until an operator
    // puts it back, so it is the server's state, never a row's fault.
    ER_BAD_FIELD_ERROR,            // 1054 unknown column
    ER_TABLEACCESS_DENIED_ERROR,   // 1142 command denied on the table
    ER_COLUMNACCESS_DENIED_ERROR,  // 1143 command denied on a column
    ER_NO_SUCH_TABLE,              // 1146 the table does not exist
};

// SQL Server: native error numbers of refusals that last as long as the server's state (every
// row would get them); SQLSTATEs are below.
constexpr int kSQLServerTryAgain[] = {
    207,    // invalid column name
    208,    // invalid object name (the table is gone)
    229,    // permission denied on the object
    230,    // permission denied on a column
    701,    // not enough memory to run the query
    802,    // not enough memory in the buffer pool
    1105,   // filegroup full: no space for the object
    1204,   // no more lock resources
    1205,   // chosen as deadlock victim
    1222,   // lock request time-out
    3906,   // database is read-only
    8645,   // timed out waiting for memory to run the query
    9002,   // transaction log full
    10928,  // Azure SQL: a resource limit of the database reached
    10929,  // Azure SQL: the minimum guarantee not met, resources in use elsewhere
    40197,  // Azure SQL: the service failed the request (an upgrade or a fail-over)
    40501,  // Azure SQL: the service is busy
    40613,  // Azure SQL: the database is not available now
    49918,  // Azure SQL: not enough resources to process the request
    49919,  // Azure SQL: too many create or update operations in progress
    49920,  // Azure SQL: too many operations in progress
};

// MySQL/MariaDB refusals that last as long as the server's state: never the batch's fault.
constexpr int kMySQLOutage[] = {
    ER_DISK_FULL,                  // 1021
    ER_CON_COUNT_ERROR,            // 1040
    ER_RECORD_FILE_FULL,           // 1114
    ER_LOCK_WAIT_TIMEOUT,          // 1205
    ER_LOCK_DEADLOCK,              // 1213
    ER_OPTION_PREVENTS_STATEMENT,  // 1290 (--read-only)
    ER_READ_ONLY_MODE,             // 1836
    ER_STATEMENT_TIMEOUT,          // 1969
    // A dropped table or a revoked grant: the batch waits for an operator.
    ER_BAD_FIELD_ERROR,            // 1054
    ER_TABLEACCESS_DENIED_ERROR,   // 1142
    ER_COLUMNACCESS_DENIED_ERROR,  // 1143
    ER_NO_SUCH_TABLE,              // 1146
};

template <size_t N>
bool Listed(const int (&list)[N], int number) {
  return std::find(std::begin(list), std::end(list), number) != std::end(list);
}

}  // namespace

std::string DriverError::Text() const {
  if (sqlstate_.empty()) return kfmt::Sprintf("Error %d: %s", number_, message_);
  return kfmt::Sprintf("Error %d (%s): %s", number_, sqlstate_, message_);
}

bool DriverError::Retriable() const {
  return origin_ != Origin::kStatement || engine_->TryAgain(*this);
}

bool MySQLTryAgain(int number) { return Listed(kMySQLTryAgain, number); }

bool MySQLOutage(int number) { return Listed(kMySQLOutage, number); }

bool SQLServerOutage(int native) { return Listed(kSQLServerTryAgain, native); }

bool ODBCTryAgain(const std::string& sqlstate, int native) {
  // 08xxx: connection exceptions (cannot connect, link failure); HYT00: the query timeout
  // expired; HYT01: the login timeout expired; 40001: serialization failure (deadlock).
  if (sqlstate.rfind("08", 0) == 0 || sqlstate == "HYT00" || sqlstate == "HYT01" ||
      sqlstate == "40001") {
    return true;
  }
  return SQLServerOutage(native);
}

}  // namespace db
