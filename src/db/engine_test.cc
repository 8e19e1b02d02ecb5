#include "db/engine.h"

#include <gtest/gtest.h>

namespace db {
namespace {

// The address alone chooses the engine: a port makes it MySQL/MariaDB, anything else (a server
// name, ADO settings, nothing) SQL Server.
TEST(Engine, TheAddressNamesIt) {
  const struct {
    const char* address;
    DatastoreType engine;
  } cases[] = {
      {"127.0.0.1:3306", kMySQL},   {"db.example:13306", kMySQL},
      {"[::1]:3306", kMySQL},       {"host:", kMySQL},
      {"sqlhost", kSQLServer},      {"server=db1;port=1433", kSQLServer},
      {"sqlhost,1433", kSQLServer}, {"", kSQLServer},
  };
  for (const auto& c : cases) {
    const Engine& e = EngineNamedBy(c.address);
    EXPECT_EQ(e.Type(), c.engine) << '"' << c.address << '"';
    EXPECT_EQ(&EngineNumbered(c.engine), &e) << '"' << c.address << '"';
  }
  EXPECT_EQ(&MySQLEngine().SQL(), &MySQLDialect());
  EXPECT_EQ(&SQLServerEngine().SQL(), &SQLServerDialect());
}

// Each engine owns its own secure-mode checks: SQL Server's settings text can be weakened by the
// extra settings, MySQL's typed settings cannot; only MySQL's client reads the TLS files itself.
TEST(Engine, SecureChecksAreTheEngines) {
  const SecureSettings secure{true, "/nonexistent/ca.pem", "/nonexistent/c.pem",
                              "/nonexistent/k.pem"};
  const Engine& mysql = MySQLEngine();
  const Engine& mssql = SQLServerEngine();
  EXPECT_FALSE(
      mysql.CheckSecureSettings(mysql.Settings("h:1", "u", "p", "", secure, ";encrypt=no")));
  EXPECT_TRUE(mssql.CheckSecureSettings(mssql.Settings("h", "u", "p", "", secure, ";encrypt=no")));
  EXPECT_FALSE(mssql.CheckSecureSettings(mssql.Settings("h", "u", "p", "", secure, "")));
  EXPECT_TRUE(mysql.CheckTLSFiles(secure));
  EXPECT_FALSE(mssql.CheckTLSFiles(secure));
}

}  // namespace
}  // namespace db
