// The batch transaction's rules against a scripted connection: how refused rows are found on each
// binding (the SQL Server parameter arrays above all, which no server here can run), and what a
// failure that ends the transaction, breaks the connection or leaves the transaction open leads to.
#include "db/batch_txn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/odbc_array.h"
#include "db/odbc_txn.h"
#include "db/slots.h"

namespace db {
namespace {

enum Fault { kNone, kData, kDataEndsTransaction, kDeadlock, kLockWait, kConnectionLost };

ktserr::Err FaultError(Fault f) {
  switch (f) {
    case kData:
    case kDataEndsTransaction:
      return ktserr::Err(
          std::make_shared<DriverError>(MySQLEngine(), 1406, "22001", "Data too long"));
    case kDeadlock:
      return ktserr::Err(std::make_shared<DriverError>(MySQLEngine(), 1213, "40001", "Deadlock"));
    case kLockWait:
      return ktserr::Err(std::make_shared<DriverError>(MySQLEngine(), 1205, "HY000", "Lock wait"));
    case kConnectionLost:
      return ktserr::Err(std::make_shared<DriverError>(MySQLEngine(), 2013, "HY000", "Lost"));
    case kNone:
      break;
  }
  return {};
}

// A row's id: a chunk's id, "j<run>" for a job row.
std::string IdOf(std::span<const Value> row) {
  if (const auto* id = std::get_if<std::string>(&row[0])) return *id;
  return "j" + std::to_string(std::get<uint64_t>(row[0]));
}

// A server with one table of chunk ids and transactions. Rows whose id is in faults fail.
class ScriptedConn final : public Conn {
 public:
  Binding binding = Binding::kParamArray;
  bool paramArrayStopsAtError = false;  // the rows after a failing one report "unused"
  // Parameter arrays answer as FreeTDS 1.3 does, read by the connection's own reading
  // (odbc_array.h): SQL_SUCCESS_WITH_INFO with per-row statuses and records.
  bool freetds = false;
  std::map<std::string, Fault> faults;
  std::multiset<std::string> stored;  // committed
  std::map<std::string, int> sent;    // how often each row reached the server
  // The time texts each row was last bound with.
  std::map<std::string, std::vector<std::string>> boundTimes;
  std::vector<std::string> log;  // statements other than inserts

  bool rollbackFails = false;  // ROLLBACK answers an error (the connection itself still works)
  bool checkFails = false;     // the "is the transaction open" query answers an error
  int64_t position = -1;       // the committed position row (-1: none)

  ktserr::Err Exec(std::string_view sql) override {
    log.emplace_back(sql);
    open_ = false;  // "ROLLBACK (server)": the server ended the transaction
    pending_.clear();
    level_ = 0;
    orphan_.clear();
    return {};
  }
  ktserr::Err Begin() override {
    log.emplace_back("BEGIN");
    open_ = true;
    pending_.clear();
    if (freetds) {  // autocommit off, then kOwnTransactionBegin
      level_ = 2;
      implicit_ = true;
    }
    pendingPosition_ = position;
    return {};
  }
  ktserr::Err Commit() override {
    log.emplace_back("COMMIT");
    if (freetds && !open_) {  // kOwnTransactionCommit refuses; autocommit on rolls back
      Exec("ROLLBACK (server)");
      implicit_ = false;
      return ktserr::Err(std::make_shared<DriverError>(
          SQLServerEngine(), 50000, "42000",
          "the transaction was ended by the server before its COMMIT"));
    }
    level_ = 0;
    implicit_ = false;
    if (open_) {
      stored.insert(pending_.begin(), pending_.end());
      position = pendingPosition_;
    }
    open_ = false;
    pending_.clear();
    return {};
  }
  ktserr::Err Rollback() override {
    log.emplace_back("ROLLBACK");
    if (rollbackFails) return FaultError(kLockWait);
    open_ = false;
    pending_.clear();
    level_ = 0;
    implicit_ = false;
    orphan_.clear();
    return {};
  }
  ktserr::Err Ping() override { return {}; }
  ktserr::Err QueryRow(std::string_view sql, std::span<const std::string>,
                       std::vector<std::string>* row, bool* found) override {
    log.emplace_back(sql);
    if (sql.find("consumerOffsetTable") != std::string_view::npos) {
      *found = position >= 0;
      if (*found) *row = {std::to_string(position)};
      return {};
    }
    if (checkFails) return FaultError(kLockWait);
    *found = true;
    if (sql == kTransactionLevelQuery) {
      *row = {std::to_string(level_)};
    } else {
      // XACT_STATE(): also 1 in a transaction that rows opened after the server ended ours.
      *row = {open_ || level_ > 0 ? "1" : "0"};
    }
    return {};
  }
  ktserr::Err Prepare(int, std::string_view) override { return {}; }
  ktserr::Err Execute(int slot, std::span<const Value> values, std::span<const std::string> times,
                      Result*) override {
    if (slot == kSetPositionSlot) {
      pendingPosition_ = std::get<int64_t>(values[0]);
      return {};
    }
    if (slot == kInsertPositionSlot) {
      pendingPosition_ = std::get<int64_t>(values[3]);
      return {};
    }
    BindTimes(values, times, 1, values.size());
    return Insert(values);
  }
  ktserr::Err ExecuteArray(int, std::span<const Value> values, std::span<const std::string> times,
                           size_t rows, std::vector<RowOutcome>* outcomes) override {
    const size_t width = values.size() / rows;
    BindTimes(values, times, rows, width);
    if (freetds) return FreetdsArray(values, rows, width, outcomes);
    if (binding == Binding::kArray) {  // all or nothing
      for (size_t r = 0; r < rows; ++r) {
        const std::string id = IdOf(values.subspan(r * width));
        ++sent[id];
        if (Fault f = FaultFor(id)) {
          if (f == kDataEndsTransaction || f == kDeadlock) Exec("ROLLBACK (server)");
          if (f == kConnectionLost) broken_ = true;
          return FaultError(f);
        }
      }
      for (size_t r = 0; r < rows; ++r) pending_.push_back(IdOf(values.subspan(r * width)));
      return {};
    }
    outcomes->assign(rows, RowOutcome{});
    ktserr::Err first;
    for (size_t r = 0; r < rows; ++r) {
      (*outcomes)[r].executed = true;
      ktserr::Err e = Insert(values.subspan(r * width, width));
      if (!e) continue;
      (*outcomes)[r].err = e;
      if (!first) first = e;
      if (paramArrayStopsAtError || broken_) break;
    }
    return first;
  }
  ktserr::Err ClosePrepared(int) override { return {}; }
  Binding BatchBinding() override { return binding; }
  size_t MaxStatementBytes() override { return 0; }
  bool LooksAlive() override { return true; }
  bool Reusable() const override { return !broken_ && !discarded; }
  void Discard() override { discarded = true; }
  bool discarded = false;
  // Whether the connection holds a transaction that is still open.
  bool Open() const { return open_; }
  int Level() const { return level_; }

 private:
  Fault FaultFor(const std::string& id) {
    auto it = faults.find(id);
    if (it == faults.end()) return kNone;
    const Fault f = it->second;
    if (f == kDeadlock) faults.erase(it);  // a deadlock passes
    return f;
  }
  // A prepared statement's array through FreeTDS 1.3 (src/odbc/odbc.c, _SQLExecute): every row
  // runs; a refused row reads SQL_PARAM_ERROR with a record naming it and makes the return code
  // SQL_SUCCESS_WITH_INFO; a lost connection breaks the answer off with SQL_ERROR, the row it was
  // in marked a success.
  ktserr::Err FreetdsArray(std::span<const Value> values, size_t rows, size_t width,
                           std::vector<RowOutcome>* outcomes) {
    ParamArrayRun run;
    run.status.assign(rows, SQL_PARAM_UNUSED);
    for (size_t r = 0; r < rows; ++r) {
      const std::string id = IdOf(values.subspan(r * width));
      ++sent[id];
      run.processed = r + 1;
      run.status[r] = SQL_PARAM_SUCCESS;
      const Fault f = FaultFor(id);
      if (f == kConnectionLost) {
        broken_ = true;
        Exec("ROLLBACK (server)");  // the server rolls back a dropped session's transaction
        run.rc = SQL_ERROR;
        run.diags.push_back(
            {"08S01", 20004, "Read from the server failed", SQL_ROW_NUMBER_UNKNOWN});
        break;
      }
      if (f == kNone) {
        Keep(id);
        continue;
      }
      run.rc = SQL_SUCCESS_WITH_INFO;
      run.status[r] = SQL_PARAM_ERROR;
      const auto row = static_cast<SQLLEN>(r + 1);
      // A lock request time-out ends the statement only; a deadlock ends the transaction.
      run.diags.push_back(f == kLockWait   ? DiagRecord{"HY000", 1222, "Lock request time out", row}
                          : f == kDeadlock ? DiagRecord{"40001", 1205, "Deadlock victim", row}
                                           : DiagRecord{"22001", 1406, "Data too long", row});
      if (f == kDataEndsTransaction || f == kDeadlock) Exec("ROLLBACK (server)");
    }
    // What the connection does after reading the array (odbc_conn.cc, ExecuteArray).
    ktserr::Err err = ReadParamArray(run, outcomes);
    if (err && implicit_ && !broken_) {
      if (ktserr::Err e = RecheckTransaction(*this, outcomes)) err = e;
    }
    return err;
  }
  // Records the texts bound for each row's time points, as the connections take them.
  void BindTimes(std::span<const Value> values, std::span<const std::string> times, size_t rows,
                 size_t width) {
    const size_t per = TimePointsPerRow(values.first(width));
    for (size_t r = 0; r < rows && per > 0; ++r) {
      auto& texts = boundTimes[IdOf(values.subspan(r * width))];
      texts.clear();
      for (size_t k = r * per; k < (r + 1) * per; ++k) {
        texts.push_back(k < times.size() ? times[k] : "(none)");
      }
    }
  }
  ktserr::Err Insert(std::span<const Value> row) {
    const std::string id = IdOf(row);
    ++sent[id];
    const Fault f = FaultFor(id);
    if (f == kDataEndsTransaction || f == kDeadlock) Exec("ROLLBACK (server)");
    if (f == kConnectionLost) broken_ = true;
    if (f) return FaultError(f);
    Keep(id);
    return {};
  }
  // A row the server accepted: in the open transaction; with FreeTDS after the server ended it, in
  // a transaction of its own with implicit transactions, else committed at once.
  void Keep(const std::string& id) {
    if (!freetds || open_) {
      pending_.push_back(id);
    } else if (implicit_) {
      level_ = std::max(level_, 1);
      orphan_.push_back(id);
    } else {
      stored.insert(id);
    }
  }

  bool open_ = false;
  bool broken_ = false;
  std::vector<std::string> pending_;
  // FreeTDS: the server's @@TRANCOUNT, whether implicit transactions are on, and the rows of a
  // transaction opened after the server ended ours.
  int level_ = 0;
  bool implicit_ = false;
  std::vector<std::string> orphan_;
  int64_t pendingPosition_ = -1;
};

Batch Chunks(int n) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    kalmsg::ChunkEvent e;
    e.ChunkID = std::string("c").append(std::to_string(i));
    b.AddChunk(static_cast<size_t>(i), std::move(e));
  }
  return b;
}

std::multiset<std::string> AllBut(int n, std::set<int> refused) {
  std::multiset<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (!refused.count(i)) out.insert(std::string("c").append(std::to_string(i)));
  }
  return out;
}

// One attempt on the connection's own binding.
AttemptResult RunOnce(ScriptedConn& c, const Dialect& d, const Batch& b, const Position* p,
                      BatchState* s) {
  return RunBatch(c, d, c.BatchBinding(), b, p, "now", s);
}

// Runs attempts as SaveBatch does (without its bound) until one is final.
Attempt RunToEnd(ScriptedConn& c, const Dialect& d, const Batch& b, BatchState* s, ktserr::Err* err,
                 int* attempts) {
  AttemptResult r;
  *attempts = 0;
  do {
    ++*attempts;
    r = RunOnce(c, d, b, nullptr, s);
  } while (r.attempt == Attempt::kRerun && *attempts < 10);
  *err = r.err;
  return r.attempt;
}

TEST(BatchTxn, RefusedRowsAreFoundOnEveryBindingAndNothingIsSentTwice) {
  const struct {
    const char* name;
    Binding binding;
    bool stopsAtError;
    Fault fault;
    int attempts;
  } cases[] = {
      // FreeTDS 1.3 goes on past a failing row: only that row is reported, none sent again.
      {"parameter array, driver goes on", Binding::kParamArray, false, kData, 1},
      // A driver that stops there: the rows it never ran go in the next array.
      {"parameter array, driver stops", Binding::kParamArray, true, kData, 1},
      // SQL Server ends the transaction for some data errors: the batch runs again without the
      // refused row, one row at a time.
      {"parameter array, error ends the transaction", Binding::kParamArray, false,
       kDataEndsTransaction, 2},
      // MariaDB: the array stores nothing; its rows go one at a time in the open transaction (a
      // refused row undoes its own statement only, never the transaction).
      {"array", Binding::kArray, false, kData, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.binding = c.binding;
    conn.paramArrayStopsAtError = c.stopsAtError;
    conn.faults = {{"c3", c.fault}, {"c7", c.fault}};
    const Batch b = Chunks(10);
    BatchState state;
    ktserr::Err err;
    int attempts = 0;
    const Dialect& d = c.binding == Binding::kArray ? MySQLDialect() : SQLServerDialect();
    // The MySQL path asks nothing only MariaDB answers (MySQL 8 has no @@in_transaction).
    if (&d == &MySQLDialect()) conn.checkFails = true;
    ASSERT_EQ(RunToEnd(conn, d, b, &state, &err, &attempts), Attempt::kCommitted) << err.Text();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(conn.stored, AllBut(10, {3, 7}));
    ASSERT_EQ(state.rejected[kChunkTable].size(), 2u);
    EXPECT_EQ(state.rejected[kChunkTable].begin()->first, 3u);
    EXPECT_EQ(state.rejected[kChunkTable].rbegin()->second.Text(),
              "Error 1406 (22001): Data too long");
    if (c.binding == Binding::kParamArray && c.fault == kData) {
      for (const auto& [id, n] : conn.sent) EXPECT_EQ(n, 1) << id;
    }
  }
}

TEST(BatchTxn, FailuresThatAreNotTheRowsFault) {
  const struct {
    const char* name;
    Fault fault;
    Attempt first;
    bool rollbackSent;
  } cases[] = {
      // The server ended the transaction; the connection works: run the batch again at once.
      {"deadlock", kDeadlock, Attempt::kRerun, true},
      // The transaction is still open: roll it back, offer the batch again later.
      {"lock wait", kLockWait, Attempt::kFailed, true},
      // The server rolls back a dropped connection; nothing more is sent on it.
      {"connection lost", kConnectionLost, Attempt::kFailed, false},
  };
  for (Binding binding : {Binding::kArray, Binding::kParamArray}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedConn conn;
      conn.binding = binding;
      conn.faults = {{"c2", c.fault}};
      const Batch b = Chunks(5);
      BatchState state;
      const AttemptResult r = RunOnce(conn, MySQLDialect(), b, nullptr, &state);
      EXPECT_EQ(r.attempt, c.first);
      EXPECT_TRUE(r.err.Retriable()) << r.err.Text();
      EXPECT_TRUE(conn.stored.empty());
      EXPECT_EQ(conn.log.back() == "ROLLBACK", c.rollbackSent) << conn.log.back();
      EXPECT_TRUE(state.rejected[kChunkTable].empty());
      if (c.fault == kDeadlock) {
        EXPECT_EQ(RunOnce(conn, MySQLDialect(), b, nullptr, &state).attempt, Attempt::kCommitted);
        EXPECT_EQ(conn.stored, AllBut(5, {}));
      }
    }
  }
}

// A transaction never outlives its attempt: when the ROLLBACK fails, or the server cannot say
// whether the transaction is still open, the connection is discarded (the server then rolls back
// what it holds), never handed out again with a transaction open.
TEST(BatchTxn, ATransactionThatCannotBeEndedTakesItsConnectionAlong) {
  const struct {
    const char* name;
    const Dialect& dialect;
    Fault fault;
    bool rollbackFails, checkFails;
    Attempt attempt;
  } cases[] = {
      {"lock wait, ROLLBACK fails", MySQLDialect(), kLockWait, true, false, Attempt::kFailed},
      // The batch runs again at once, on another connection.
      {"refused row, ROLLBACK fails after the server ended the transaction", SQLServerDialect(),
       kDataEndsTransaction, true, false, Attempt::kRerun},
      {"refused row, the check fails", SQLServerDialect(), kData, false, true, Attempt::kFailed},
      {"lock wait, the check fails", SQLServerDialect(), kLockWait, false, true, Attempt::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.faults = {{"c2", c.fault}};
    conn.rollbackFails = c.rollbackFails;
    conn.checkFails = c.checkFails;
    const Batch b = Chunks(5);
    BatchState state;
    const AttemptResult r = RunOnce(conn, c.dialect, b, nullptr, &state);
    EXPECT_EQ(r.attempt, c.attempt);
    EXPECT_TRUE(r.err.Retriable()) << r.err.Text();
    EXPECT_TRUE(conn.discarded);
    EXPECT_FALSE(conn.Reusable());
    EXPECT_TRUE(conn.stored.empty());
  }
}

// The position row decides what of a batch is written: none when the stored position is at or
// past its end, the messages at or after it when it lies inside, all of it otherwise.
TEST(BatchTxn, TheStoredPositionDecidesWhatIsWritten) {
  const struct {
    const char* name;
    int64_t stored;  // -1: no row
    Attempt attempt;
    size_t firstStored;
    std::set<int> written;
    int64_t after;
  } cases[] = {
      {"no row", -1, Attempt::kCommitted, 0, {0, 1, 2, 3}, 15},
      {"behind", 7, Attempt::kCommitted, 0, {0, 1, 2, 3}, 15},
      {"at the first offset", 10, Attempt::kCommitted, 0, {0, 1, 2, 3}, 15},
      // Offsets 10, 11, 13, 14 (a gap at 12): position 12 lies before offset 13.
      {"inside, in the gap", 12, Attempt::kCommitted, 2, {2, 3}, 15},
      {"inside", 14, Attempt::kCommitted, 3, {3}, 15},
      {"at the end", 15, Attempt::kAlreadyStored, 4, {}, 15},
      {"past the end", 40, Attempt::kAlreadyStored, 4, {}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.position = c.stored;
    const Batch b = Chunks(4);
    const Position p{"tallimer", "ReportingEvents", 0, 10, 15, {10, 11, 13, 14}};
    BatchState state;
    const AttemptResult r = RunOnce(conn, MySQLDialect(), b, &p, &state);
    EXPECT_EQ(r.attempt, c.attempt);
    EXPECT_EQ(r.firstStored, c.firstStored);
    EXPECT_EQ(r.storedBefore, c.stored > 10 ? c.stored : -1);
    std::multiset<std::string> written;
    for (int i : c.written) written.insert(std::string("c").append(std::to_string(i)));
    EXPECT_EQ(conn.stored, written);
    EXPECT_EQ(conn.position, c.after);
    EXPECT_FALSE(conn.Open());
  }
}

// The SQL Server path as FreeTDS answers it: refused rows come with SQL_SUCCESS_WITH_INFO and are
// still reported and never sent again; the rows after one that ended the transaction (FreeTDS runs
// them all the same) are never stored on their own, and so never twice; a lock request time-out
// (1222) and a lost connection store nothing and refuse no row.
TEST(BatchTxn, ParameterArraysAsFreeTDSAnswersThem) {
  const struct {
    const char* name;
    std::map<std::string, Fault> faults;
    Attempt attempt;
    int attempts;
    std::set<int> rejected;
    bool stored;
  } cases[] = {
      {"refused rows", {{"c3", kData}, {"c7", kData}}, Attempt::kCommitted, 1, {3, 7}, true},
      // The second refused row is found on the rerun: its array row ran after the end.
      {"refused rows that end the transaction",
       {{"c3", kDataEndsTransaction}, {"c7", kDataEndsTransaction}},
       Attempt::kCommitted,
       3,
       {3, 7},
       true},
      {"deadlock victim", {{"c2", kDeadlock}}, Attempt::kCommitted, 2, {}, true},
      {"lock request time-out", {{"c2", kLockWait}}, Attempt::kFailed, 1, {}, false},
      {"refused row, then the connection is lost",
       {{"c1", kData}, {"c4", kConnectionLost}},
       Attempt::kFailed,
       1,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.freetds = true;
    conn.faults = c.faults;
    const Batch b = Chunks(10);
    BatchState state;
    ktserr::Err err;
    int attempts = 0;
    EXPECT_EQ(RunToEnd(conn, SQLServerDialect(), b, &state, &err, &attempts), c.attempt)
        << err.Text();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_FALSE(conn.Open());
    EXPECT_EQ(conn.Level(), 0);
    EXPECT_EQ(conn.stored, c.stored ? AllBut(10, c.rejected) : std::multiset<std::string>{});
    std::set<int> rejected;
    for (const auto& [row, e] : state.rejected[kChunkTable]) {
      rejected.insert(static_cast<int>(row));
      EXPECT_EQ(e.Text(), "Error 1406 (22001): Data too long");
      EXPECT_FALSE(e.Retriable());
    }
    EXPECT_EQ(rejected, c.rejected);
    if (c.attempts == 1 && c.attempt == Attempt::kCommitted) {
      for (const auto& [id, n] : conn.sent) EXPECT_EQ(n, 1) << id;
    }
    if (c.attempt != Attempt::kCommitted) {
      EXPECT_TRUE(err.Retriable()) << err.Text();
    }
  }
}

// The time points go as the texts the batch made of them, in the dialect's form and from the row a
// run starts at: in an array of rows, and row by row after one of them is refused.
TEST(BatchTxn, TimePointsGoAsTheBatchsTextsInTheDialectsForm) {
  Batch b;
  std::vector<kalmsg::DbRunHistory> jobs(4);
  for (size_t i = 0; i < jobs.size(); ++i) {
    kalmsg::DbRunHistory& e = jobs[i];
    e.ID = i;
    e.StartTime = {63848000000 + static_cast<int64_t>(i), 500000000, 7200};
    e.EndTime = {63848000100 + static_cast<int64_t>(i), 0, 0};
    e.LastUpdateTime = {63848000200 + static_cast<int64_t>(i), 123456700, -3600};
    b.AddJob(i, e);
  }
  const struct {
    const char* name;
    const Dialect& dialect;
    Binding binding;
    bool refused;
  } cases[] = {
      {"MariaDB array", MySQLDialect(), Binding::kArray, false},
      {"MariaDB array, then row by row", MySQLDialect(), Binding::kArray, true},
      {"SQL Server parameter array", SQLServerDialect(), Binding::kParamArray, false},
      {"SQL Server, a refused row", SQLServerDialect(), Binding::kParamArray, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.binding = c.binding;
    conn.checkFails = &c.dialect == &MySQLDialect();
    if (c.refused) conn.faults = {{"j1", kData}};
    BatchState state;
    ASSERT_EQ(RunOnce(conn, c.dialect, b, nullptr, &state).attempt, Attempt::kCommitted);
    for (size_t i = 0; i < jobs.size(); ++i) {
      const kalmsg::DbRunHistory& e = jobs[i];
      EXPECT_EQ(
          conn.boundTimes["j" + std::to_string(i)],
          (std::vector<std::string>{c.dialect.TimeText(e.StartTime), c.dialect.TimeText(e.EndTime),
                                    c.dialect.TimeText(e.LastUpdateTime)}))
          << i;
    }
  }
}

}  // namespace
}  // namespace db
