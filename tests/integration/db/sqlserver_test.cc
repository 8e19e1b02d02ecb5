// The store's SQL Server path through the real driver (unixODBC and FreeTDS) against the scripted
// SQL Server of tests/fixtures/tds: the schema, batches of every kind, the position rules, refused
// rows, the request sequence of a batch, and the peer's faults (an error at a row, a stalled
// COMMIT, a reply cut off, a dropped connection, a server with XACT_ABORT ON, a restart).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peer.h"

namespace {

using peertest::Rows;

const peertest::Peer& Plain() {
  static const peertest::Peer kP("tdspeer_plain");
  return kP;
}

using dbtest::Chunk;
using dbtest::File;
using dbtest::Number;

db::Batch Chunks(int from, int count) {
  db::Batch b;
  for (int i = 0; i < count; ++i) b.AddChunk(static_cast<size_t>(i), Chunk(from + i));
  return b;
}

db::Position At(int64_t first, int64_t next) {
  return db::Position{"tallimer", "ReportingEvents", 0, first, next};
}

// A store on the peer, started from an empty server.
std::unique_ptr<db::sqlDb> ReadyStore(const peertest::Peer& peer = Plain(),
                                      db::DBLimits limits = {}) {
  peer.Reset();
  auto store = dbtest::NewStore(peer.Params(false), limits);
  ktserr::Err err = store->Init();
  EXPECT_FALSE(err) << err.Text();
  return store;
}

std::string StoredNext(const peertest::Peer& peer = Plain()) {
  Rows r = peer.Dump("consumerOffsetTable");
  for (const auto& row : r) {
    if (row.size() >= 4 && row[0] == "tallimer" && row[1] == "ReportingEvents" && row[2] == "0") {
      return row[3];
    }
  }
  return "none";
}

// The chunk ids stored, in insert order.
std::vector<std::string> StoredChunks(const peertest::Peer& peer = Plain()) {
  std::vector<std::string> out;
  for (const auto& row : peer.Dump("chunkEventTable")) out.push_back(row[0]);
  return out;
}

std::vector<std::string> ChunkIds(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("chunk-" + std::to_string(i));
  return out;
}

// Saves b at p until the store takes it (at most tries times): what a consumer does with a batch
// whose save said "try again". No row may be refused on the way.
void SaveUntilStored(db::sqlDb& store, const db::Batch& b, const db::Position& p, int tries = 5) {
  db::BatchOutcome out;
  ktserr::Err err;
  for (int i = 0; i < tries; ++i) {
    err = store.SaveBatch(b, &p, &out);
    EXPECT_TRUE(out.rejected.empty()) << out.rejected[0].err.Text();
    if (!err) return;
    EXPECT_TRUE(err.Retriable()) << err.Text();
  }
  ADD_FAILURE() << "never stored: " << err.Text();
}

TEST(SQLServerPeer, SchemaBatchesOfEveryKindAndThePosition) {
  auto store = ReadyStore();
  EXPECT_EQ(store->dbType(), db::kSQLServer);
  db::Batch b;
  b.AddChunk(0, Chunk(0));
  b.AddFile(1, File("f1", 3));
  b.AddMetadata(2, kalmsg::MetadataEvent{"f0", "p", "name", 1, true});
  kalmsg::DbRunHistory job;
  job.ID = 7;
  job.Instance = 1;
  job.Status = "done";
  b.AddJob(3, job);
  const db::Position p = At(0, 4);
  db::BatchOutcome out;
  ASSERT_FALSE(store->SaveBatch(b, &p, &out));
  EXPECT_TRUE(out.rejected.empty());
  EXPECT_EQ(StoredChunks(), (std::vector<std::string>{"chunk-0"}));
  EXPECT_EQ(Plain().Dump("fileChunkInfoTable").size(), 3u);
  EXPECT_EQ(Plain().Dump("fileEventTable").size(), 1u);
  EXPECT_EQ(Plain().Dump("metadataEventTable").size(), 1u);
  EXPECT_EQ(Plain().Dump("jobEventTable").size(), 1u);
  EXPECT_EQ(StoredNext(), "4");
  int64_t next = 0;
  bool found = false;
  ASSERT_FALSE(store->ReadPosition("tallimer", "ReportingEvents", 0, &next, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(next, 4);
  EXPECT_FALSE(store->ProbeWrite("tallimer", "ReportingEvents", 0));
  store->ShutDown();

  // A second start finds the tables and keeps their rows.
  auto again = dbtest::NewStore(Plain().Params(false));
  ASSERT_FALSE(again->Init());
  EXPECT_EQ(StoredChunks(), (std::vector<std::string>{"chunk-0"}));
  again->ShutDown();
}

// A table as an earlier release made it: its offset column renamed with its rows, then widened.
TEST(SQLServerPeer, OldLayoutOffsetColumnIsRenamedWithItsRows) {
  Plain().Reset();
  Plain().Control(
      R"({"cmd":"create_table","name":"fileChunkInfoTable","columns":"fileid varchar(36) NOT )"
      R"(NULL, chunkid varchar(36) NOT NULL, offset int NOT NULL","rows":[["f1","c1",5],)"
      R"(["f1","c2",-7]]})");
  auto store = dbtest::NewStore(Plain().Params(false));
  ASSERT_FALSE(store->Init());
  rapidjson::Document d = Plain().Control(R"({"cmd":"dump","table":"fileChunkInfoTable"})");
  ASSERT_TRUE(d.HasMember("columns"));
  EXPECT_STREQ(d["columns"][2].GetString(), "chunkoffset");
  EXPECT_EQ(Plain().Dump("fileChunkInfoTable"), (Rows{{"f1", "c1", "5"}, {"f1", "c2", "-7"}}));
  const db::Value row[] = {std::string("f2"), std::string("c3"), int64_t{3} << 32};
  EXPECT_FALSE(store->SaveFileChunkInfoEvent(row));
  EXPECT_EQ(Plain().Dump("fileChunkInfoTable").back(),
            (std::vector<std::string>{"f2", "c3", std::to_string(int64_t{3} << 32)}));
  store->ShutDown();
}

// No row: inserted. Behind: moved. Already past: nothing stored. Straddling: the part at or after
// the stored position.
TEST(SQLServerPeer, PositionRules) {
  auto store = ReadyStore();
  db::BatchOutcome out;
  db::Batch one = Chunks(0, 1);
  const db::Position p0 = At(0, 5);
  ASSERT_FALSE(store->SaveBatch(one, &p0, &out));
  EXPECT_EQ(StoredNext(), "5");
  const db::Position past = At(2, 4);
  ASSERT_FALSE(store->SaveBatch(Chunks(100, 1), &past, &out));
  EXPECT_EQ(StoredChunks(), ChunkIds(0, 1));
  EXPECT_EQ(StoredNext(), "5");

  // Another writer stores offsets 5..7; a batch of offsets 5..9 then writes only 8 and 9.
  std::vector<std::string> want = ChunkIds(0, 1);
  const db::Position other = At(5, 8);
  ASSERT_FALSE(store->SaveBatch(Chunks(50, 1), &other, &out));
  want.push_back("chunk-50");
  const db::Position p = At(5, 10);
  ASSERT_FALSE(store->SaveBatch(Chunks(10, 5), &p, &out));
  EXPECT_EQ(out.firstStored, 3u);
  EXPECT_EQ(out.storedBefore, 8);
  for (int i = 13; i < 15; ++i) want.push_back("chunk-" + std::to_string(i));
  EXPECT_EQ(StoredChunks(), want);
  EXPECT_EQ(StoredNext(), "10");
  store->ShutDown();
}

// What the server must refuse is refused there and stored nowhere: a text one character longer
// than its column (the driver would cut a text silently only past its declared size), and one far
// past any column's width. The other rows of the array are stored.
TEST(SQLServerPeer, RefusedRowsOfAnArray) {
  const struct {
    const char* name;
    std::string chunkid;
  } cases[] = {{"one character too long", std::string(37, 'x')},
               {"past every declared size", std::string(5000, 'y')}};
  auto store = ReadyStore();
  int64_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Batch b;
    for (int i = 0; i < 6; ++i) {
      kalmsg::ChunkEvent e = Chunk(static_cast<int>(next) + i);
      if (i == 3) e.ChunkID = c.chunkid;
      b.AddChunk(static_cast<size_t>(i), std::move(e));
    }
    const db::Position p = At(next, next + 6);
    db::BatchOutcome out;
    ASSERT_FALSE(store->SaveBatch(b, &p, &out));
    ASSERT_EQ(out.rejected.size(), 1u);
    EXPECT_EQ(out.rejected[0].message, 3u);
    EXPECT_EQ(Number(out.rejected[0].err), 2628) << out.rejected[0].err.Text();
    next += 6;
  }
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 10, 11}) want.push_back("chunk-" + std::to_string(i));
  EXPECT_EQ(StoredChunks(), want);
  EXPECT_EQ(StoredNext(), "12");
  store->ShutDown();
}

// Once a connection has run each statement, a batch of one table is: autocommit off (a transaction
// request), the session's own transaction level, the locked position read (sp_executesql, its keys
// as VARCHAR like their columns), the position update and the rows (sp_execute of statements
// prepared by the first batch, one request for the whole array), the level check, COMMIT (which
// also begins the next transaction), and back to autocommit. Nothing is prepared or unprepared,
// nothing cancelled.
TEST(SQLServerPeer, RequestsOfABatch) {
  auto store = ReadyStore();
  db::BatchOutcome out;
  // The first batch inserts the position row, the second prepares its update.
  const db::Position p0 = At(0, 3);
  ASSERT_FALSE(store->SaveBatch(Chunks(0, 3), &p0, &out));
  const db::Position p1 = At(3, 4);
  ASSERT_FALSE(store->SaveBatch(Chunks(3, 1), &p1, &out));
  const size_t mark = Plain().LogMark();
  const db::Position p2 = At(4, 8);
  ASSERT_FALSE(store->SaveBatch(Chunks(4, 4), &p2, &out));
  std::vector<std::string> seen;
  for (const auto& r : Plain().Requests(mark)) seen.push_back(peertest::Describe(r));
  const std::vector<std::string> want = {
      "tm:begin",
      "batch:SET IMPLICIT_TRANSACTIONS ON BEGIN TRANSACTION",
      "rpc:sp_executesql",
      "rpc:sp_execute",
      "rpc:sp_execute,sp_execute,sp_execute,sp_execute",
      "batch:IF @@TRANCOUNT = 2 COMMIT TRANSACTION ELSE RAISERROR('the transaction was ended by "
      "the server before its COMMIT', 16, 1)",
      "tm:commit",
      "batch:SET IMPLICIT_TRANSACTIONS OFF IF @@TRANCOUNT = 0 BEGIN TRANSACTION",
      "tm:rollback",
  };
  EXPECT_EQ(seen, want);
  for (const auto& r : Plain().Requests(mark)) {
    if (!r.HasMember("calls")) continue;
    for (const auto& c : r["calls"].GetArray()) {
      const std::string text = c.HasMember("text") ? c["text"].GetString() : "";
      const bool keys = text.find("consumerOffsetTable") != std::string::npos;
      for (const auto& t : c["types"].GetArray()) {
        const std::string type = t.GetString();
        if (keys) {
          EXPECT_EQ(type.rfind("nvarchar", 0), std::string::npos) << text << ": " << type;
        }
        if (type.find("char") != std::string::npos) {
          EXPECT_NE(type.find("(4000)"), std::string::npos) << text << ": " << type;
        }
      }
    }
  }
  store->ShutDown();
}

// Errors of a passing state of the server (memory, a database moving, a deadlock) are never a
// row's fault: the batch is kept whole and stored once the server takes it; a duplicate key is
// the row's.
TEST(SQLServerPeer, ServerErrorAtARowOfAnArray) {
  const struct {
    int number;
    bool rowsFault;
  } cases[] = {{701, false}, {40613, false}, {1205, false}, {1222, false},
               {208, false}, {229, false},   {2627, true}};
  auto store = ReadyStore();
  int64_t next = 0;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const db::Batch b = Chunks(static_cast<int>(next), 5);
    const db::Position p = At(next, next + 5);
    Plain().Fault(R"({"kind":"error","number":)" + std::to_string(c.number) +
                  R"(,"row":3,"match":"INSERT INTO chunkEventTable"})");
    db::BatchOutcome out;
    ktserr::Err err = store->SaveBatch(b, &p, &out);
    if (c.rowsFault) {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(out.rejected.size(), 1u);
      EXPECT_EQ(out.rejected[0].message, 2u);
      EXPECT_EQ(Number(out.rejected[0].err), c.number);
      for (int i : {0, 1, 3, 4}) want.push_back("chunk-" + std::to_string(next + i));
    } else {
      EXPECT_TRUE(out.rejected.empty()) << out.rejected[0].err.Text();
      if (err) {
        EXPECT_TRUE(err.Retriable()) << err.Text();
        EXPECT_TRUE(db::IsOutage(err)) << err.Text();
        SaveUntilStored(*store, b, p);
      }
      for (int i = 0; i < 5; ++i) want.push_back("chunk-" + std::to_string(next + i));
    }
    next += 5;
    EXPECT_EQ(StoredChunks(), want);
    EXPECT_EQ(StoredNext(), std::to_string(next));
  }
  store->ShutDown();
}

// A reply that ends after 2 of 5 rows, its last answer without "more": the driver marks the third
// row done although the server never ran it. The batch is given up and stored whole, once.
TEST(SQLServerPeer, ReplyEndedEarlyStoresNothingTwiceAndLosesNothing) {
  auto store = ReadyStore();
  Plain().Fault(R"({"kind":"truncate","after_rows":2,"match":"INSERT INTO chunkEventTable"})");
  const db::Position p = At(0, 5);
  SaveUntilStored(*store, Chunks(0, 5), p);
  EXPECT_EQ(StoredChunks(), ChunkIds(0, 5));
  EXPECT_EQ(StoredNext(), "5");
  store->ShutDown();
}

// The connection dropped in the middle of an array's reply, and the peer killed and started again
// between two batches: each batch stored once.
TEST(SQLServerPeer, DroppedConnectionAndRestartedServer) {
  auto store = ReadyStore();
  Plain().Fault(R"({"kind":"close","after_rows":3,"match":"INSERT INTO chunkEventTable"})");
  SaveUntilStored(*store, Chunks(0, 6), At(0, 6));
  EXPECT_EQ(StoredChunks(), ChunkIds(0, 6));
  Plain().Restart(/*kill=*/true);
  SaveUntilStored(*store, Chunks(6, 4), At(6, 10));
  EXPECT_EQ(StoredChunks(), ChunkIds(0, 10));
  EXPECT_EQ(StoredNext(), "10");
  store->ShutDown();
}

// A COMMIT the server holds for longer than twice the bound (the driver cancels at the bound and
// waits as long again for the answer): the save ends with "try again" instead of waiting for the
// server, the connection is not used again, and offering the batch again stores it once.
TEST(SQLServerPeer, StalledCommitIsBounded) {
  db::DBLimits limits;
  limits.statementSeconds = 2;
  auto store = ReadyStore(Plain(), limits);
  Plain().Fault(R"({"kind":"stall","seconds":8,"on":"commit"})");
  const db::Position p = At(0, 4);
  const auto start = std::chrono::steady_clock::now();
  db::BatchOutcome out;
  ktserr::Err err = store->SaveBatch(Chunks(0, 4), &p, &out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Retriable()) << err.Text();
  EXPECT_LT(seconds, 7.0);
  SaveUntilStored(*store, Chunks(0, 4), p);
  EXPECT_EQ(StoredChunks(), ChunkIds(0, 4));
  EXPECT_EQ(StoredNext(), "4");
  store->ShutDown();
}

// A server whose `user options` turn XACT_ABORT on: a refused row ends only its own statement
// (the session sets XACT_ABORT OFF), so the batch is written once with the row refused, not run
// again row by row.
TEST(SQLServerPeer, XactAbortOnServerRefusesOnlyTheRow) {
  Plain().Control(R"({"cmd":"set","user_options":16384})");
  struct Restore {
    ~Restore() { Plain().Control(R"({"cmd":"set","user_options":0})"); }
  } restore;
  auto store = ReadyStore();
  db::Batch b;
  for (int i = 0; i < 5; ++i) {
    kalmsg::ChunkEvent e = Chunk(i);
    if (i == 1) e.ChunkID = std::string(37, 'x');
    b.AddChunk(static_cast<size_t>(i), std::move(e));
  }
  const size_t mark = Plain().LogMark();
  const db::Position p = At(0, 5);
  db::BatchOutcome out;
  ASSERT_FALSE(store->SaveBatch(b, &p, &out));
  ASSERT_EQ(out.rejected.size(), 1u);
  EXPECT_EQ(Number(out.rejected[0].err), 2628);
  EXPECT_EQ(StoredChunks(), (std::vector<std::string>{"chunk-0", "chunk-2", "chunk-3", "chunk-4"}));
  int transactions = 0;
  for (const auto& r : Plain().Requests(mark)) {
    transactions += peertest::Describe(r) == "batch:SET IMPLICIT_TRANSACTIONS ON BEGIN TRANSACTION";
  }
  EXPECT_EQ(transactions, 1);
  store->ShutDown();
}

}  // namespace
