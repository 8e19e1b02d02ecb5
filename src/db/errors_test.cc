#include <gtest/gtest.h>

#include "db/engine.h"
#include "db/mysql_conn.h"
#include "db/odbc_array.h"
#include "db/tryagain.h"

namespace db {
namespace {

// Outages, including those the server answers with an error and a table or grant that is gone,
// are "try again"; data faults and statement faults are final.
TEST(Classification, MySQLNumbers) {
  const std::pair<int, bool> cases[] = {
      {2002, true},  {2003, true},  {2006, true},  {2013, true},  {2026, true},  {2055, true},
      {1021, true},  {1040, true},  {1053, true},  {1114, true},  {1180, true},  {1205, true},
      {1213, true},  {1290, true},  {1317, true},  {1836, true},  {1927, true},  {1969, true},
      {1054, true},  {1142, true},  {1143, true},  {1146, true},  {1264, false}, {1406, false},
      {1366, false}, {1048, false}, {1062, false}, {1064, false}, {2014, false}, {2031, false},
  };
  for (auto [number, retriable] : cases) {
    ktserr::Err err = MySQLError(number, "HY000", "m");
    EXPECT_EQ(err.Retriable(), retriable) << number;
    ASSERT_NE(err.As<DriverError>(), nullptr);
    EXPECT_EQ(err.As<DriverError>()->Number(), number);
  }
  EXPECT_EQ(MySQLError(1264, "22003", "Out of range value for column 'size' at row 1").Text(),
            "Error 1264 (22003): Out of range value for column 'size' at row 1");
}

TEST(Classification, ODBCStatesAndSQLServerNumbers) {
  const struct {
    const char* sqlstate;
    int native;
    bool retriable;
  } cases[] = {
      {"08S01", 20009, true},  // link failure
      {"08001", 0, true},      // cannot connect
      {"HYT00", 0, true},      // query timeout
      {"HYT01", 0, true},      // login timeout
      {"40001", 1205, true},   // deadlock victim
      {"42000", 3906, true},   // read-only database
      {"42000", 9002, true},   // log full
      {"42000", 1105, true},   // filegroup full
      {"22003", 8115, false},  // arithmetic overflow
      {"22001", 8152, false},  // string would be truncated
      {"23000", 515, false},   // NULL into a NOT NULL column
      {"42S02", 208, true},    // no such table
      {"42S22", 207, true},    // no such column
      {"42000", 229, true},    // permission denied on the table
      {"42000", 230, true},    // permission denied on a column
      {"HY000", 1222, true},   // lock request time-out
      {"42000", 102, false},   // syntax error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ODBCTryAgain(c.sqlstate, c.native), c.retriable) << c.sqlstate << " " << c.native;
  }
}

// Retriable() follows the engine that reported the failure and what failed: the same number means
// different things to the two engines, and a failure to connect or a statement whose outcome is
// unknown is always worth another try.
TEST(Classification, RetriableIsTheReportingEnginesAndTheOrigins) {
  using Origin = DriverError::Origin;
  const struct {
    bool sqlServer;
    int number;
    const char* sqlstate;
    Origin origin;
    bool retriable;
  } cases[] = {
      {false, 2013, "HY000", Origin::kStatement, true},  // MySQL: connection lost
      {true, 2013, "HY000", Origin::kStatement, false},  // SQL Server: no such error to retry
      {false, 1406, "22001", Origin::kStatement, false},
      {false, 1406, "22001", Origin::kConnecting, true},
      {false, 1045, "28000", Origin::kConnecting, true},  // access denied while connecting
      {true, 0, "08S01", Origin::kStatement, true},       // link failure
      {true, 8152, "22001", Origin::kStatement, false},
      {true, 0, "HY000", Origin::kOutcomeUnknown, true},  // a COMMIT's answer lost
      {true, 18456, "28000", Origin::kConnecting, true},  // login failed
  };
  for (const auto& c : cases) {
    const Engine& engine = c.sqlServer ? SQLServerEngine() : MySQLEngine();
    const DriverError err(engine, c.number, c.sqlstate, "m", c.origin);
    EXPECT_EQ(err.Retriable(), c.retriable) << c.number << " " << c.sqlstate;
    EXPECT_EQ(&err.ReportedBy(), &engine);
  }
  EXPECT_EQ(DiagError({"08S01", 20009, "link failure"}).As<DriverError>()->Text(),
            "Error 20009 (08S01): link failure");
}

// Outages are never a batch's fault; a lost connection may be (a poison message can cause one).
TEST(Classification, Outages) {
  const struct {
    int number;
    const char* sqlstate;
    bool odbc;
    bool outage;
  } cases[] = {
      {1290, "HY000", false, true},
      {1836, "HY000", false, true},
      {1021, "HY000", false, true},
      {1114, "HY000", false, true},
      {1040, "08004", false, true},
      {1205, "HY000", false, true},
      {1969, "70100", false, true},
      {1213, "40001", false, true},
      {2013, "HY000", false, false},
      {2006, "HY000", false, false},
      {1406, "22001", false, false},
      {3906, "42000", true, true},
      {9002, "42000", true, true},
      {0, "HYT00", true, true},
      {0, "HYT01", true, true},
      {20009, "08S01", true, false},
      {8152, "22001", true, false},
      // A dropped table or a revoked grant waits for an operator, never for a dead letter.
      {1146, "42S02", false, true},
      {1142, "42000", false, true},
      {1143, "42000", false, true},
      {1054, "42S22", false, true},
      {208, "42S02", true, true},
      {207, "42S22", true, true},
      {229, "42000", true, true},
      {230, "42000", true, true},
      {1222, "HY000", true, true},
  };
  for (const auto& c : cases) {
    const Engine& engine = c.odbc ? SQLServerEngine() : MySQLEngine();
    const ktserr::Err err(std::make_shared<DriverError>(engine, c.number, c.sqlstate, "m"));
    EXPECT_EQ(IsOutage(err), c.outage) << c.number << " " << c.sqlstate;
  }
  // Passing states of the server: memory, lock resources, and an Azure SQL database that is busy,
  // moving or over a resource limit. Every row would get them, so none is a row's fault.
  for (int number :
       {701, 802, 8645, 1204, 40501, 40613, 40197, 10928, 10929, 49918, 49919, 49920}) {
    const ktserr::Err err(std::make_shared<DriverError>(SQLServerEngine(), number, "HY000", "m"));
    EXPECT_TRUE(IsOutage(err)) << number;
    EXPECT_TRUE(ODBCTryAgain("HY000", number)) << number;
    EXPECT_TRUE(ODBCTryAgain("42000", number)) << number;
  }
  EXPECT_FALSE(IsOutage(ktserr::Retriable("sql: database is closed")));
  EXPECT_FALSE(IsOutage({}));
}

}  // namespace
}  // namespace db
