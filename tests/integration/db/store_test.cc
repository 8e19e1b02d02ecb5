// The store against a real MariaDB: schema step, migration and the five saves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using db::Value;
using dbtest::Query;
using Rows = std::vector<std::vector<std::string>>;

// Parses RFC 3339 text into a TimePoint. A parse failure is recorded as a non-fatal test failure
// that names the text, and the default-constructed TimePoint is returned.
kalmsg::TimePoint T(const char* rfc3339) {
  kalmsg::TimePoint t;
  EXPECT_TRUE(kalmsg::ParseRFC3339(rfc3339, &t)) << rfc3339;
  return t;
}

// Reads the single cell of COUNT(*), first row and first column, and converts it with stoll. stoll
// throws if the cell is not numeric.
int64_t Count(const std::string& table) {
  return std::stoll(Query("SELECT COUNT(*) FROM KYRReporting." + table)[0][0]);
}

// Every test here starts from a dropped database and a store whose Init has just created the
// schema. Init and the saves return an error object that tests false on success. TearDown shuts
// down only a store that was created.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::DropDatabase();
    store_ = dbtest::NewStore();
    ASSERT_FALSE(store_->Init());
  }
  void TearDown() override {
    if (store_) store_->ShutDown();
  }
  std::unique_ptr<db::sqlDb> store_;
};

// A fresh Init creates six tables with chunkoffset as bigint NOT NULL. A second Init on that
// schema keeps the saved row, logs its rename probe only at debug level, and logs no error at all.
TEST(Bootstrap, FreshStartCreatesAllThenASecondStartCreatesNothing) {
  dbtest::DropDatabase();
  dbtest::LogCapture log;
  auto first = dbtest::NewStore();
  ASSERT_FALSE(first->Init());
  EXPECT_EQ(first->dbType(), db::kMySQL);
  EXPECT_EQ(Query("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                  "'KYRReporting' ORDER BY table_name"),
            (Rows{{"chunkEventTable"},
                  {"consumerOffsetTable"},
                  {"fileChunkInfoTable"},
                  {"fileEventTable"},
                  {"jobEventTable"},
                  {"metadataEventTable"}}));
  // chunkoffset is widened so chunk positions past 2 GiB fit.
  EXPECT_EQ(Query("SELECT column_type, is_nullable FROM information_schema.columns WHERE "
                  "table_schema = 'KYRReporting' AND column_name = 'chunkoffset'"),
            (Rows{{"bigint(20)", "NO"}}));
  // The values are fileid, chunkid and chunkoffset, in that order.
  const Value row[] = {std::string("f"), std::string("c"), int64_t{1}};
  ASSERT_FALSE(first->SaveFileChunkInfoEvent(row));
  first->ShutDown();
  EXPECT_NE(log.Text().find("level=\"debug\" msg=\"Collector DB Connection has gone down\""),
            std::string::npos);

  auto second = dbtest::NewStore();
  ASSERT_FALSE(second->Init());
  EXPECT_EQ(Count("fileChunkInfoTable"), 1);
  const std::string text = log.Text();
  // The second start still tries to rename the old `offset` column. The server answers 1054 and
  // the store takes that as the table being already altered.
  EXPECT_NE(text.find("level=\"debug\" msg=\"Is the table already altered File Chunk Event Info "
                      "Table. Error 1054 (42S22): Unknown column 'offset' in "
                      "'fileChunkInfoTable'\\n\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("level=\"error\""), std::string::npos) << text;
  second->ShutDown();
}

// Hand-made old layout with an int `offset` column and two rows, one of them negative. Init must
// rename the column to chunkoffset with the values and signs kept.
TEST(Bootstrap, OldLayoutOffsetColumnIsRenamedWithItsRows) {
  dbtest::DropDatabase();
  Query(
      "CREATE DATABASE KYRReporting; CREATE TABLE KYRReporting.fileChunkInfoTable (fileid "
      "varchar(36) NOT NULL, chunkid varchar(36) NOT NULL, `offset` int(11) NOT NULL); "
      "INSERT INTO KYRReporting.fileChunkInfoTable VALUES ('f1', 'c1', 5), ('f1', 'c2', -7)");
  dbtest::LogCapture log;
  auto store = dbtest::NewStore();
  ASSERT_FALSE(store->Init());
  EXPECT_EQ(Query("SELECT fileid, chunkid, chunkoffset FROM KYRReporting.fileChunkInfoTable "
                  "ORDER BY chunkid"),
            (Rows{{"f1", "c1", "5"}, {"f1", "c2", "-7"}}));
  // The debug probe line is absent, which shows the rename ran rather than being skipped as
  // already done.
  EXPECT_EQ(log.Text().find("Is the table already altered"), std::string::npos);
  // The rename leaves the column nullable; the widening keeps it so.
  EXPECT_EQ(Query("SELECT column_type, is_nullable FROM information_schema.columns WHERE "
                  "table_schema = 'KYRReporting' AND column_name = 'chunkoffset'"),
            (Rows{{"bigint(20)", "YES"}}));
  // 3 << 32 = 12884901888 is beyond the int range, so this save succeeds only if the column was
  // widened.
  const Value row[] = {std::string("f2"), std::string("c3"), int64_t{3} << 32};
  EXPECT_FALSE(store->SaveFileChunkInfoEvent(row));
  store->ShutDown();
}

// DDL waits for an exclusive metadata lock behind every open reader of the table (and holds up
// every later one): a start on a column that is already bigint must not alter it.
TEST(Bootstrap, StartOnABigintColumnAltersNothing) {
  // Runs once with a NOT NULL column and once with a nullable bigint column. Neither one may be
  // altered.
  for (const char* rule : {"NOT NULL", "NULL"}) {
    SCOPED_TRACE(rule);
    dbtest::DropDatabase();
    Query(std::string("CREATE DATABASE KYRReporting; CREATE TABLE KYRReporting.fileChunkInfoTable "
                      "(fileid varchar(36) NOT NULL, chunkid varchar(36) NOT NULL, chunkoffset "
                      "bigint ") +
          rule + ")");
    // A report reading the table in an open transaction holds a shared metadata lock on it.
    dbtest::MysqlPtr report = dbtest::RootSession("KYRReporting");
    ASSERT_EQ(mysql_query(report.get(), "START TRANSACTION"), 0);
    ASSERT_EQ(mysql_query(report.get(), "SELECT * FROM fileChunkInfoTable"), 0);
    // Draining and freeing the result lets this session send COMMIT later, while its transaction
    // stays open and keeps the shared metadata lock.
    mysql_free_result(mysql_store_result(report.get()));
    dbtest::LogCapture log;
    auto store = dbtest::NewStore();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(store->Init());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Any ALTER would block behind the report's lock until the COMMIT below, so a slow Init means
    // the store attempted DDL.
    EXPECT_LT(took, 3) << "Init waited for the report's metadata lock";
    EXPECT_EQ(log.Text().find("chunkoffset"), std::string::npos) << log.Text();
    ASSERT_EQ(mysql_query(report.get(), "COMMIT"), 0);
    // After COMMIT the column still has the type and nullability it was created with.
    EXPECT_EQ(Query("SELECT column_type, is_nullable FROM information_schema.columns WHERE "
                    "table_schema = 'KYRReporting' AND column_name = 'chunkoffset'"),
              (Rows{{"bigint(20)", std::string(rule) == "NULL" ? "YES" : "NO"}}));
    store->ShutDown();
  }
}

// Wraps one save method so all five can run through the same loop. values is the argument row;
// select reads the table back; stored is the expected row as text.
struct SaveCase {
  const char* name;
  std::function<ktserr::Err(db::Store&, std::span<const Value>, db::Result*)> save;
  std::vector<Value> values;
  const char* select;
  std::vector<std::string> stored;
};

TEST_F(Store, EachSaveStoresExactlyItsValuesAndTwiceMeansTwoRows) {
  // Expected rows follow table column order, not argument order. For the file event, arguments 42,
  // "start" and "end" come back after 1099511627776, and "ts" comes last. The job times come back
  // in UTC and cut to microseconds: 07:08:09.1234567+02:00 becomes 05:08:09.123456. The default
  // TimePoint is stored as 0000-00-00.
  const SaveCase cases[] = {
      {"chunk",
       [](db::Store& s, std::span<const Value> v, db::Result* r) { return s.SaveChunkEvent(v, r); },
       {std::string("ch-1"), std::string("obj-1"), std::string("target one"), uint64_t{7},
        std::string("bucket"), uint64_t{4294967295u}, int64_t{12},
        std::string("2024-01-02T03:04:05Z"), int64_t{1}},
       "SELECT * FROM KYRReporting.chunkEventTable",
       {"ch-1", "obj-1", "target one", "7", "bucket", "4294967295", "12", "2024-01-02T03:04:05Z",
        "1"}},
      {"file chunk",
       [](db::Store& s, std::span<const Value> v, db::Result* r) {
         return s.SaveFileChunkInfoEvent(v, r);
       },
       {std::string("f-1"), std::string("ch-1"), int64_t{1} << 33},
       "SELECT * FROM KYRReporting.fileChunkInfoTable",
       {"f-1", "ch-1", "8589934592"}},
      {"file",
       [](db::Store& s, std::span<const Value> v, db::Result* r) { return s.SaveFileEvent(v, r); },
       {std::string("f-1"), uint64_t{42}, std::string("start"), std::string("end"), uint64_t{3},
        std::string("agent"), std::string("vol"), std::string("tn"), uint64_t{5}, std::string("b"),
        uint64_t{1} << 40, std::string("ts"), int64_t{1}, int64_t{0}},
       "SELECT * FROM KYRReporting.fileEventTable",
       {"f-1", "3", "agent", "vol", "tn", "5", "b", "1099511627776", "42", "start", "end", "1", "0",
        "ts"}},
      {"metadata",
       [](db::Store& s, std::span<const Value> v, db::Result* r) {
         return s.SaveMetadataEvent(v, r);
       },
       {std::string("f-1"), std::string("p-1"), std::string("na\xC3\xAFve \xE2\x82\xAC"),
        uint64_t{42}, int64_t{1}},
       "SELECT * FROM KYRReporting.metadataEventTable",
       {"f-1", "p-1", "na\xC3\xAFve \xE2\x82\xAC", "42", "1"}},
      {"job",
       [](db::Store& s, std::span<const Value> v, db::Result* r) { return s.SaveJobEvent(v, r); },
       {uint64_t{9}, uint64_t{2}, uint64_t{3}, T("2024-03-05T07:08:09.1234567+02:00"),
        T("2024-03-05T07:08:09Z"), std::string("done"), std::string(""), std::string("sched"),
        uint64_t{10}, uint64_t{1} << 40, kalmsg::TimePoint{}},
       "SELECT * FROM KYRReporting.jobEventTable",
       {"9", "2", "3", "2024-03-05 05:08:09.123456", "2024-03-05 07:08:09", "done", "", "sched",
        "10", "1099511627776", "0000-00-00"}},
  };
  // Saving each case twice must affect one row each time and leave two identical rows, so nothing
  // merges duplicates.
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      db::Result r;
      ASSERT_FALSE(c.save(*store_, c.values, &r));
      EXPECT_EQ(r.rowsAffected, 1);
    }
    EXPECT_EQ(Query(c.select), (Rows{c.stored, c.stored}));
  }
}

// Each time point becomes a job's starttime. The expected text shows several effects: conversion
// to UTC, a trimmed fraction (.5), anything below a microsecond dropped, and +01:00 crossing back
// into the previous year.
TEST_F(Store, MySQLTimeText) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05 07:08:09"},
      {"2024-03-05T07:08:09.5Z", "2024-03-05 07:08:09.5"},
      {"2024-03-05T07:08:09.000001Z", "2024-03-05 07:08:09.000001"},
      {"2024-03-05T07:08:09.0000009Z", "2024-03-05 07:08:09"},  // below a microsecond: dropped
      {"2024-01-01T00:30:00+01:00", "2023-12-31 23:30:00"},
  };
  // Numbers the jobs 1 to 5 so the rows can be read back in case order.
  uint64_t id = 0;
  for (const auto& [in, _] : cases) {
    const kalmsg::TimePoint t = T(in);
    const Value row[] = {++id,
                         uint64_t{0},
                         uint64_t{0},
                         t,
                         t,
                         std::string("s"),
                         std::string(""),
                         std::string(""),
                         uint64_t{0},
                         uint64_t{0},
                         t};
    ASSERT_FALSE(store_->SaveJobEvent(row)) << in;
  }
  // Casting jobid to unsigned sorts numerically instead of as text.
  Rows got = Query(
      "SELECT starttime FROM KYRReporting.jobEventTable ORDER BY CAST(jobid AS "
      "UNSIGNED)");
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i][0], cases[i].second) << cases[i].first;
}

TEST_F(Store, RejectedValuesComeBackAsTheDatabasesDataErrors) {
  // Builds a chunk-event row whose seventh value is usecount and whose first is the chunkid.
  auto chunk = [](uint64_t usecount, std::string id) {
    return std::vector<Value>{
        id,          std::string("o"),  std::string("t"),  uint64_t{1}, std::string("b"),
        uint64_t{1}, int64_t(usecount), std::string("ts"), int64_t{0}};
  };
  struct Case {
    const char* name;
    std::vector<Value> values;
    int number;
  };
  // 1 << 32 is one past 2^32 − 1. Casting -1 to uint64_t and back to int64_t stores -1. 37
  // characters is one more than the 36 the case name allows. Each error must come from the driver,
  // with the given number, and not be retriable.
  const Case cases[] = {
      {"usecount above int(10) unsigned", chunk(uint64_t{1} << 32, "c"), 1264},
      {"negative usecount", chunk(static_cast<uint64_t>(-1), "c"), 1264},
      {"chunkid longer than 36", chunk(1, std::string(37, 'x')), 1406},
  };
  for (const Case& c : cases) {
    ktserr::Err err = store_->SaveChunkEvent(c.values);
    ASSERT_TRUE(err) << c.name;
    const auto* d = err.As<db::DriverError>();
    ASSERT_NE(d, nullptr) << c.name << ": " << err.Text();
    EXPECT_EQ(d->Number(), c.number) << c.name << ": " << err.Text();
    EXPECT_FALSE(err.Retriable()) << c.name;
  }
  // 4000000000 in the fourth position fits in unsigned 32 bits, yet it is still refused as out of
  // range.
  const Value target[] = {
      std::string("c"), std::string("o"), std::string("t"), uint64_t{4000000000u},
      std::string("b"), uint64_t{1},      int64_t{1},       std::string("ts"),
      int64_t{0}};
  ktserr::Err err = store_->SaveChunkEvent(target);
  ASSERT_NE(err.As<db::DriverError>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<db::DriverError>()->Number(), 1264);

  // Two values where three are expected. The store rejects the count itself with a plain,
  // non-retriable message.
  const Value shortRow[] = {std::string("f"), std::string("c")};
  err = store_->SaveFileChunkInfoEvent(shortRow);
  EXPECT_EQ(err.Text(), "sql: expected 3 arguments, got 2");
  EXPECT_FALSE(err.Retriable());
  // None of the rejected saves left a row in either table.
  EXPECT_EQ(Count("chunkEventTable") + Count("fileChunkInfoTable"), 0);
  // The connection stays usable after a rejected row.
  const Value ok[] = {std::string("f"), std::string("c"), int64_t{0}};
  EXPECT_FALSE(store_->SaveFileChunkInfoEvent(ok));
  // The failures leave exactly one pooled connection open, and it is reused.
  EXPECT_EQ(store_->OpenConnections(), 1);
}

// Four threads each save 25 rows with their own fileid, f0 to f3. The table must end with 100
// rows, and the pool may open at most one connection per thread.
TEST_F(Store, ConcurrentSavesAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const Value row[] = {std::string("f").append(std::to_string(t)), std::string("c"),
                             int64_t{i}};
        EXPECT_FALSE(store_->SaveFileChunkInfoEvent(row));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Count("fileChunkInfoTable"), 100);
  EXPECT_LE(store_->OpenConnections(), 4);
}

TEST(Bootstrap, SaveBeforeInitAndAfterShutDownFailsWithoutTouchingTheDatabase) {
  auto store = dbtest::NewStore();
  const Value row[] = {std::string("f"), std::string("c"), int64_t{0}};
  // Before Init a save must fail; it returns an error that tests true.
  EXPECT_TRUE(store->SaveFileChunkInfoEvent(row));
  ASSERT_FALSE(store->Init());
  store->ShutDown();
  ktserr::Err err = store->SaveFileChunkInfoEvent(row);
  // After ShutDown the store reports itself closed and holds no connections.
  EXPECT_EQ(err.Text(), "sql: database is closed");
  EXPECT_EQ(store->OpenConnections(), 0);
}

}  // namespace
