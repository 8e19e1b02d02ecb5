// Connection settings of the engines. Internal to the store.
//
// MySQL settings are a typed record, never a text parsed again; SQL Server settings are the
// ADO-style "key=value;" text (ado_text.h) with the user id and password quoted, so nothing
// inside them can split the text. No function here logs anything, so no password reaches a log.
#pragma once

#include <string>
#include <string_view>

#include "db/secure_flag.h"
#include "ktserr/ktserr.h"

namespace db {

// The engine number: 0 MySQL, 1 SQL Server (engine.h: each engine tells its own).
enum DatastoreType : int { kMySQL = 0, kSQLServer = 1 };

// Time limits of every database connection, so that a server that stops answering, or a
// statement that waits on a lock, ends in a "try again" failure instead of blocking a save for
// good. The values and why: README, Reliability.
struct DBLimits {
  int connectSeconds = 10;    // MySQL: TCP connect and handshake
  int readWriteSeconds = 30;  // MySQL: one network read or write of the client
  int lockWaitSeconds = 10;   // MySQL server: waiting for a metadata or row lock
  int statementSeconds = 20;  // MariaDB server: one statement; ODBC: the query timeout
};

struct MySQLSettings {
  std::string address;  // as configured; split by SplitMySQLAddress when connecting
  std::string user;
  std::string password;
  std::string database;  // empty: server level
  bool tls = false;      // verified TLS with the files below
  std::string ca;
  std::string cert;
  std::string key;
};

// What getConnectionString/getDBConnectionString produce for one engine (Engine::Settings).
struct ConnSettings {
  DatastoreType engine = kMySQL;
  MySQLSettings mysql;  // engine MySQL
  std::string mssql;    // engine SQL Server: the settings text
};

// "host:port" split at the last ':'; a "[v6]" host loses its brackets. The port must be a
// decimal number from 1 to 65535.
ktserr::Err SplitMySQLAddress(std::string_view address, std::string* host, unsigned* port);

}  // namespace db
