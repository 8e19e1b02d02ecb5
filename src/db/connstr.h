// Connection settings of the two engines, the create-database statement, and the SQL Server
// settings text with its parser and its mapping onto the FreeTDS ODBC driver. Internal to the
// store.
//
// MySQL settings are a typed record, never a text parsed again; SQL Server settings are the
// ADO-style "key=value;" text with the user id and password quoted, so nothing inside them can
// split the text. No function here logs anything, so no password reaches a log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ktserr/ktserr.h"

namespace db {

// The engine number: 0 MySQL, 1 SQL Server.
enum DatastoreType : int { MySQL = 0, SQLServer = 1 };

// The TLS part of the access parameters; on is the secure flag as ParseSecureFlag reads it.
struct SecureSettings {
  bool on = false;
  std::string ca;
  std::string cert;
  std::string key;
};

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
  std::string address;   // as configured; split by SplitMySQLAddress when connecting
  std::string user;
  std::string password;
  std::string database;  // empty: server level
  bool tls = false;      // verified TLS with the files below
  std::string ca;
  std::string cert;
  std::string key;
};

// What getConnectionString/getDBConnectionString produce for one engine.
struct ConnSettings {
  DatastoreType engine = MySQL;
  MySQLSettings mysql;  // engine MySQL
  std::string mssql;    // engine SQL Server: the settings text
};

// Reads the "dbsecure" text, in any letter case: "yes", "true", "on" and "1" turn secure mode on;
// "no", "false", "off", "0" and the empty text leave it off. Any other text is an error naming
// the parameter and the value: a setting that may have meant TLS never gives a plaintext
// connection.
ktserr::Err ParseSecureFlag(std::string_view text, bool* on);

// In secure mode, checks that the SQL Server settings text (the extra settings included, which
// come last and so win) still asks for encryption with a verified server certificate. An error
// names the setting that would weaken it, never a value.
ktserr::Err CheckSecureKept(std::string_view settings);

// "host:port" split at the last ':'; a "[v6]" host loses its brackets. The port must be a
// decimal number from 1 to 65535.
ktserr::Err SplitMySQLAddress(std::string_view address, std::string* host, unsigned* port);

// The server-level settings (no database named). extra is the "dbconnparam" text, appended
// verbatim to SQL Server texts and unused on MySQL.
ConnSettings serverSettings(DatastoreType engine, std::string_view address, std::string_view user,
                            std::string_view password, const SecureSettings& secure,
                            std::string_view extra);
// The settings for the named database.
ConnSettings databaseSettings(DatastoreType engine, std::string_view address,
                              std::string_view user, std::string_view password,
                              std::string_view database, const SecureSettings& secure,
                              std::string_view extra);

// The statement that creates database when it is missing.
std::string getCreateDBQuery(DatastoreType engine, std::string_view database);

// Quotes an ADO setting value when it holds anything that could end or split it.
std::string QuoteADOValue(std::string_view value);

// Parses an ADO-style settings text: "key=value" pairs split by ';', values optionally in double
// quotes (a doubled quote inside stands for one); keys are trimmed and lower-cased; a part
// without '=' is a bare server name. An error names the first malformed part, never its value.
ktserr::Err ParseADO(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);

// How to reach a SQL Server through FreeTDS: the ODBC connection text, and, when the server's
// certificate must be verified, the freetds.conf section it names.
struct FreeTDSTarget {
  std::string odbc;              // DRIVER=...;...;PWD={...}
  std::string confSection;       // empty when no verification is asked for
  std::string confSectionName;   // the [name] of confSection
  int loginTimeoutSeconds = 15;  // 0: no limit
  bool noServer = false;         // the settings name no server: connecting will fail
};

// Maps parsed SQL Server settings onto FreeTDS. Unknown keys and bad numbers are errors; settings
// that name no server are not (noServer: there is nothing to connect to, which connecting
// reports).
ktserr::Err MapToFreeTDS(std::string_view settings, FreeTDSTarget* out);

// Writes section as the whole freetds.conf named by FREETDSCONF (0600), first making the private
// directory chosen by SetUpFreeTDSConf when it does not exist yet. An error when the file cannot
// be written, or when the variable is unset and section is not empty.
ktserr::Err WriteFreeTDSConf(const std::string& section);

}  // namespace db
