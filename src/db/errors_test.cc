#include <gtest/gtest.h>

#include "db/mysql_conn.h"
#include "db/odbc_conn.h"

namespace db {
namespace {

TEST(Classification, MySQLNumbers) {
  const std::pair<int, bool> cases[] = {
      {2002, true},  {2003, true},  {2006, true},  {2013, true},  {2026, true},
      {2055, true},  {1053, true},  {1213, true},  {1264, false}, {1406, false},
      {1054, false}, {1062, false}, {1146, false}, {2014, false},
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

TEST(Classification, ODBCStates) {
  EXPECT_TRUE(ODBCRetriable("08S01", 20009));
  EXPECT_TRUE(ODBCRetriable("08001", 0));
  EXPECT_TRUE(ODBCRetriable("HYT00", 0));
  EXPECT_TRUE(ODBCRetriable("40001", 1205));
  EXPECT_FALSE(ODBCRetriable("22003", 8115));  // arithmetic overflow
  EXPECT_FALSE(ODBCRetriable("22001", 8152));  // string would be truncated
  EXPECT_FALSE(ODBCRetriable("42S02", 208));
}

}  // namespace
}  // namespace db
