// Batches against a real MariaDB: refused rows on both insert paths, the position rules, a COMMIT
// whose answer is lost, a file event larger than max_allowed_packet, a read-only window.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tcp_proxy.h"

namespace {

using dbtest::Query;
using Rows = std::vector<std::vector<std::string>>;

int64_t Count(const std::string& table) {
  return std::stoll(Query(std::string("SELECT COUNT(*) FROM KYRReporting.").append(table))[0][0]);
}

using dbtest::Chunk;
using dbtest::File;
using dbtest::Number;

std::unique_ptr<dbtest::Store> ReadyStore(std::unique_ptr<dbtest::Params> p = dbtest::PlainParams(),
                                          db::Clock clock = db::SystemNow) {
  dbtest::DropDatabase();
  auto store = dbtest::NewStore(std::move(p), {}, std::move(clock));
  EXPECT_FALSE(store->Init());
  return store;
}

db::Position At(int64_t first, int64_t next) {
  return db::Position{"tallimer", "ReportingEvents", 0, first, next};
}

std::string StoredNext() {
  Rows r = Query(
      "SELECT nextoffset FROM KYRReporting.consumerOffsetTable WHERE groupid = "
      "'tallimer' AND topic = 'ReportingEvents' AND partitionid = 0");
  return r.empty() ? "none" : r[0][0];
}

// A refused row in the middle of a table's rows: the rest stored, the refused one named with the
// error its one-row save would have returned.
TEST(Batch, RefusedRowInTheMiddleOnBothInsertPaths) {
  const struct {
    const char* name;
    void (*spoil)(kalmsg::ChunkEvent&);
    int number;
  } faults[] = {
      {"chunkid too long", [](kalmsg::ChunkEvent& e) { e.ChunkID = std::string(37, 'x'); }, 1406},
      {"usecount out of range", [](kalmsg::ChunkEvent& e) { e.Usecount = -1; }, 1264},
  };
  auto store = ReadyStore();
  for (bool multiRow : {false, true}) {
    store->multiRow = multiRow;
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(multiRow ? "multi-row: " : "array: ") + f.name);
      Query("DELETE FROM KYRReporting.chunkEventTable");
      db::Batch b;
      for (int i = 0; i < 25; ++i) {  // multi-row: 10 + 10 rows, then five alone
        kalmsg::ChunkEvent e = Chunk(i);
        if (i == 12) f.spoil(e);
        b.AddChunk(static_cast<size_t>(i), std::move(e));
      }
      db::BatchOutcome out;
      const std::vector<db::Rejected>& rejected = out.rejected;
      ASSERT_FALSE(store->SaveBatch(b, nullptr, &out));
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].table, db::kChunkTable);
      EXPECT_EQ(rejected[0].message, 12u);
      EXPECT_EQ(Number(rejected[0].err), f.number) << rejected[0].err.Text();
      EXPECT_EQ(Query("SELECT COUNT(*), SUM(chunkid = 'chunk-12') FROM "
                      "KYRReporting.chunkEventTable"),
                (Rows{{"24", "0"}}));
    }
  }
}

TEST(Batch, RefusedChunkEntryOfAFileEvent) {
  auto store = ReadyStore();
  db::Batch b;
  b.AddMetadata(0, kalmsg::MetadataEvent{"f0", "p", "name", 1, true});
  kalmsg::FileEvent f = File("f1", 5);
  f.ChunkIDs[3].ChunkID = std::string(40, 'y');
  b.AddFile(1, std::move(f));
  b.AddFile(2, File("f2", 2));
  db::BatchOutcome out;
  const std::vector<db::Rejected>& rejected = out.rejected;
  const db::Position p = At(0, 3);
  ASSERT_FALSE(store->SaveBatch(b, &p, &out));
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].table, db::kFileChunkTable);
  EXPECT_EQ(rejected[0].message, 1u);
  EXPECT_EQ(Number(rejected[0].err), 1406);
  EXPECT_EQ(Query("SELECT fileid, COUNT(*) FROM KYRReporting.fileChunkInfoTable GROUP BY fileid "
                  "ORDER BY fileid"),
            (Rows{{"f1", "4"}, {"f2", "2"}}));
  EXPECT_EQ(Count("fileEventTable"), 2);
  EXPECT_EQ(Count("metadataEventTable"), 1);
  EXPECT_EQ(StoredNext(), "3");
}

// No row: inserted. Behind (with a gap: offsets are not contiguous): moved. Already past:
// nothing of the batch is stored and the return is empty.
TEST(Batch, PositionRules) {
  auto store = ReadyStore();
  int64_t next = 0;
  bool found = true;
  ASSERT_FALSE(store->ReadPosition("tallimer", "ReportingEvents", 0, &next, &found));
  EXPECT_FALSE(found);
  const struct {
    const char* name;
    int64_t first, next;
    const char* stored;
    int64_t rows;
  } steps[] = {
      {"no row yet", 0, 5, "5", 1},    {"behind, with a gap", 7, 9, "9", 2},
      {"already past", 3, 6, "9", 2},  {"the same batch again", 7, 9, "9", 2},
      {"right at it", 9, 10, "10", 3},
  };
  db::BatchOutcome out;
  const std::vector<db::Rejected>& rejected = out.rejected;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    db::Batch b;
    b.AddChunk(0, Chunk(static_cast<int>(s.first)));
    const db::Position p = At(s.first, s.next);
    ASSERT_FALSE(store->SaveBatch(b, &p, &out));
    EXPECT_TRUE(rejected.empty());
    EXPECT_EQ(StoredNext(), s.stored);
    EXPECT_EQ(Count("chunkEventTable"), s.rows);
  }
  ASSERT_FALSE(store->ReadPosition("tallimer", "ReportingEvents", 0, &next, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(next, 10);
  // Another partition has its own row.
  ASSERT_FALSE(store->ReadPosition("tallimer", "ReportingEvents", 1, &next, &found));
  EXPECT_FALSE(found);
  EXPECT_FALSE(store->ProbeWrite("tallimer", "ReportingEvents", 0));
  EXPECT_EQ(StoredNext(), "10");
}

// A fresh store whose position is 100, with one chunk row (chunk-0) stored.
std::unique_ptr<db::sqlDb> StoredUpTo100() {
  auto store = ReadyStore();
  db::BatchOutcome out;
  db::Batch one;
  one.AddChunk(0, Chunk(0));
  const db::Position p0 = At(99, 100);
  EXPECT_FALSE(store->SaveBatch(one, &p0, &out));
  return store;
}

// The stored position inside a batch (another writer stored its first part): the messages at or
// after it are stored and the position moves to the batch's end.
TEST(Batch, StraddlingBatchStoresWhatLiesAtOrAfterTheStoredPosition) {
  auto store = StoredUpTo100();
  db::BatchOutcome out;
  Query("UPDATE KYRReporting.consumerOffsetTable SET nextoffset = 104");
  // Offsets 100, 101, 103, 105, 106 (with gaps); a file event at 105.
  const std::vector<int64_t> offsets = {100, 101, 103, 105, 106};
  db::Batch b;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 105) {
      b.AddFile(i, File("f105", 3));
    } else {
      b.AddChunk(i, Chunk(static_cast<int>(offsets[i])));
    }
  }
  const db::Position p{"tallimer", "ReportingEvents", 0, 100, 107, offsets};
  ASSERT_FALSE(store->SaveBatch(b, &p, &out));
  EXPECT_EQ(out.firstStored, 3u);
  EXPECT_EQ(out.storedBefore, 104);
  EXPECT_EQ(StoredNext(), "107");
  EXPECT_EQ(Query("SELECT chunkid FROM KYRReporting.chunkEventTable ORDER BY usecount"),
            (Rows{{"chunk-0"}, {"chunk-106"}}));
  EXPECT_EQ(Count("fileChunkInfoTable"), 3);
  EXPECT_EQ(Count("fileEventTable"), 1);

  // Offered again whole: nothing is written twice.
  ASSERT_FALSE(store->SaveBatch(b, &p, &out));
  EXPECT_EQ(out.firstStored, 5u);
  EXPECT_EQ(Count("chunkEventTable"), 2);
  EXPECT_EQ(Count("fileChunkInfoTable"), 3);
}

// Another writer moves the position while the batch waits for the row (a second instance, or a
// COMMIT that lands late): the batch reads the position only once it holds the row, and stores
// exactly the part the other writer did not.
TEST(Batch, PositionMovedByAnotherWriterWhileTheBatchWaits) {
  auto store = StoredUpTo100();
  db::BatchOutcome out;

  dbtest::MysqlPtr other = dbtest::RootSession("KYRReporting");
  ASSERT_EQ(mysql_query(other.get(), "START TRANSACTION"), 0);
  ASSERT_EQ(mysql_query(other.get(), "UPDATE consumerOffsetTable SET nextoffset = 600"), 0);
  db::Batch b;
  for (int i = 0; i < 1000; ++i) b.AddChunk(static_cast<size_t>(i), Chunk(100 + i));
  const db::Position p = At(100, 1100);
  ktserr::Err err;
  std::thread batch([&] { err = store->SaveBatch(b, &p, &out); });
  // The batch waits on the row lock the other transaction holds.
  for (int i = 0; i < 100; ++i) {
    if (Query("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = "
              "'LOCK WAIT'")[0][0] == "1") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(mysql_query(other.get(), "COMMIT"), 0);
  batch.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.firstStored, 500u);
  EXPECT_EQ(out.storedBefore, 600);
  EXPECT_EQ(StoredNext(), "1100");
  EXPECT_EQ(Query("SELECT COUNT(*), MIN(usecount), MAX(usecount) FROM "
                  "KYRReporting.chunkEventTable WHERE usecount >= 100"),
            (Rows{{"500", "600", "1099"}}));
}

// The COMMIT reaches the server, its answer never reaches the store: Retriable, and offering the
// same batch again stores nothing twice.
TEST(Batch, LostCommitAnswerStoresTheBatchOnce) {
  dbtest::DropDatabase();
  zktest::TcpProxy relay(std::stoi(dbtest::Env().at("DB_PORT")));
  auto p = dbtest::PlainParams();
  p->creds.uri = std::string("127.0.0.1:").append(std::to_string(relay.Port()));
  auto store = dbtest::NewStore(std::move(p));
  ASSERT_FALSE(store->Init());
  db::Batch b;
  b.AddFile(0, File("f", 3));
  b.AddChunk(1, Chunk(1));
  const db::Position pos = At(100, 102);
  db::BatchOutcome out;
  relay.LoseReplyTo(
      std::string("\x03"
                  "COMMIT",
                  7));
  ktserr::Err err = store->SaveBatch(b, &pos, &out);
  ASSERT_TRUE(relay.Lost());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Retriable()) << err.Text();
  EXPECT_FALSE(db::IsOutage(err)) << err.Text();
  EXPECT_EQ(StoredNext(), "102");
  EXPECT_FALSE(store->SaveBatch(b, &pos, &out));
  EXPECT_EQ(Count("fileChunkInfoTable"), 3);
  EXPECT_EQ(Count("fileEventTable"), 1);
  EXPECT_EQ(Count("chunkEventTable"), 1);
  store->ShutDown();
}

// The position row's time is the store's clock's, as the engine's time text: in a batch's
// transaction, in a move of the position and in a probe write.
TEST(Batch, ThePositionRowTakesTheStoresClock) {
  kalmsg::TimePoint now;
  ASSERT_TRUE(kalmsg::ParseRFC3339("2024-03-05T07:08:09.5+02:00", &now));
  auto store = ReadyStore(dbtest::PlainParams(), [&now] { return now; });
  const std::string time =
      "SELECT lastupdatetime FROM KYRReporting.consumerOffsetTable WHERE groupid = 'tallimer'";
  db::Batch b;
  b.AddChunk(0, Chunk(0));
  const db::Position p = At(0, 1);
  db::BatchOutcome out;
  ASSERT_FALSE(store->SaveBatch(b, &p, &out));
  EXPECT_EQ(Query(time), (Rows{{"2024-03-05 05:08:09.5"}}));
  now.seconds += 60;
  ASSERT_FALSE(store->SetPosition("tallimer", "ReportingEvents", 0, 5));
  EXPECT_EQ(Query(time), (Rows{{"2024-03-05 05:09:09.5"}}));
  now.seconds += 60;
  ASSERT_FALSE(store->ProbeWrite("tallimer", "ReportingEvents", 0));
  EXPECT_EQ(Query(time), (Rows{{"2024-03-05 05:10:09.5"}}));
  store->ShutDown();
}

// A statement larger than max_allowed_packet would make the server drop the connection: the
// file event's rows go in several executions inside the one transaction.
TEST(Batch, FileEventLargerThanMaxAllowedPacketIsStoredWhole) {
  const std::string saved = Query("SELECT @@GLOBAL.max_allowed_packet")[0][0];
  struct Restore {
    std::string value;
    ~Restore() { Query(std::string("SET GLOBAL max_allowed_packet=").append(value)); }
  } restore{saved};
  Query("SET GLOBAL max_allowed_packet=65536");
  for (bool multiRow : {false, true}) {
    SCOPED_TRACE(multiRow ? "multi-row" : "array");
    auto store = ReadyStore();  // its connections read the small limit
    store->multiRow = multiRow;
    db::Batch b;
    b.AddFile(0, File("big", 100000));
    const db::Position p = At(0, 1);
    db::BatchOutcome out;
    const std::vector<db::Rejected>& rejected = out.rejected;
    ktserr::Err err = store->SaveBatch(b, &p, &out);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(rejected.empty());
    EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT chunkid), MAX(chunkoffset) FROM "
                    "KYRReporting.fileChunkInfoTable"),
              (Rows{{"100000", "100000", "99999"}}));
    EXPECT_EQ(Count("fileEventTable"), 1);
    store->ShutDown();
  }
}

// A server that refuses writes for a while: Retriable (an outage), nothing stored; the probe
// write fails the same way; afterwards the batch is stored.
TEST(Batch, ReadOnlyWindowStoresNothingAndIsAnOutage) {
  auto p = dbtest::PlainParams();
  p->creds.user = dbtest::Env().at("DB_APP_USER");  // no privilege to write through read_only
  p->creds.password = dbtest::Env().at("DB_APP_PASS");
  auto store = ReadyStore(std::move(p));
  struct Writable {
    ~Writable() { Query("SET GLOBAL read_only=0"); }
  } writable;
  db::Batch b;
  for (int i = 0; i < 3; ++i) b.AddChunk(static_cast<size_t>(i), Chunk(i));
  b.AddFile(3, File("f", 2));
  db::BatchOutcome out;
  const db::Position first = At(0, 1);
  db::Batch one;
  one.AddChunk(0, Chunk(99));
  ASSERT_FALSE(store->SaveBatch(one, &first, &out));

  Query("SET GLOBAL read_only=1");
  const db::Position pos = At(1, 5);
  ktserr::Err err = store->SaveBatch(b, &pos, &out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Retriable()) << err.Text();
  EXPECT_TRUE(db::IsOutage(err)) << err.Text();
  ktserr::Err probe = store->ProbeWrite("tallimer", "ReportingEvents", 0);
  EXPECT_TRUE(db::IsOutage(probe)) << probe.Text();
  EXPECT_EQ(Count("chunkEventTable"), 1);
  EXPECT_EQ(Count("fileChunkInfoTable") + Count("fileEventTable"), 0);
  EXPECT_EQ(StoredNext(), "1");

  Query("SET GLOBAL read_only=0");
  EXPECT_FALSE(store->ProbeWrite("tallimer", "ReportingEvents", 0));
  ASSERT_FALSE(store->SaveBatch(b, &pos, &out));
  EXPECT_EQ(Count("chunkEventTable"), 4);
  EXPECT_EQ(Count("fileChunkInfoTable"), 2);
  EXPECT_EQ(StoredNext(), "5");
  store->ShutDown();
}

}  // namespace
