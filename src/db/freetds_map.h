// How SQL Server settings reach the FreeTDS ODBC driver: the settings text resolved into one
// server's parameters, the freetds.conf section that verifies its certificate, and the ODBC
// connection text. Internal to the store.
#pragma once

#include <string>
#include <string_view>

#include "ktserr/ktserr.h"

namespace db {

// How to reach a SQL Server through FreeTDS: the ODBC connection text, and, when the server's
// certificate must be verified, the freetds.conf section it names.
struct FreeTDSTarget {
  std::string odbc;              // DRIVER=...;...;PWD={...}
  std::string confSection;       // empty when no verification is asked for
  std::string confSectionName;   // the [name] of confSection
  int loginTimeoutSeconds = 15;  // 0: no limit
  bool noServer = false;         // the settings name no server: connecting will fail
  bool encrypted = false;        // the connection uses TLS
};

// Maps parsed SQL Server settings onto FreeTDS. Unknown keys and bad numbers are errors; settings
// that name no server are not (noServer: there is nothing to connect to, which connecting
// reports). requestSeconds bounds what the driver runs on the connection itself (COMMIT, ROLLBACK,
// autocommit changes; FreeTDS runs them under the connection's default query timeout, else
// without any); 0 leaves them unbounded.
ktserr::Err MapToFreeTDS(std::string_view settings, int requestSeconds, FreeTDSTarget* out);

// The steps of MapToFreeTDS.

// The settings text resolved: aliases to one name per key, the last of each key, the port
// taken out of a "host,port" server, the values checked.
struct FreeTDSServer {
  std::string host;   // empty: no server named
  unsigned port = 0;  // 0: the driver's default
  std::string user, password, database, app;
  bool encrypt = false;  // the connection is encrypted
  bool verify = false;   // ... with a verified server certificate
  std::string ca;        // the CA file of the verification, or "system"
  int loginTimeoutSeconds = 15;
  int requestSeconds = 0;  // the connection's default query timeout; 0: none
};
ktserr::Err ResolveFreeTDS(std::string_view settings, FreeTDSServer* out);

// The freetds.conf section of a server whose certificate is verified (FreeTDS verifies one only
// for a server named by such a section), in section, under the name sectionName. Both are left
// empty without verification. An error when a value cannot be written into the file.
ktserr::Err FreeTDSConfSection(const FreeTDSServer& server, std::string* section,
                               std::string* sectionName);

// The ODBC connection text: through the section sectionName when not empty, else naming the
// server itself.
std::string FreeTDSODBCText(const FreeTDSServer& server, const std::string& sectionName);

}  // namespace db
