// The batch transaction's rules against a scripted connection: how refused rows are found on each
// binding (the SQL Server parameter arrays above all, which no server here can run), and what a
// failure that ends the transaction, breaks the connection or leaves the transaction open leads to.
#include "db/batch_txn.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace db {
namespace {

enum Fault { kNone, kData, kDataEndsTransaction, kDeadlock, kLockWait, kConnectionLost };

ktserr::Err faultError(Fault f) {
  switch (f) {
    case kData:
    case kDataEndsTransaction:
      return ktserr::Err(std::make_shared<DriverError>(1406, "22001", "Data too long", false));
    case kDeadlock:
      return ktserr::Err(std::make_shared<DriverError>(1213, "40001", "Deadlock", true));
    case kLockWait:
      return ktserr::Err(std::make_shared<DriverError>(1205, "HY000", "Lock wait", true));
    case kConnectionLost:
      return ktserr::Err(std::make_shared<DriverError>(2013, "HY000", "Lost", true));
    case kNone:
      break;
  }
  return {};
}

// A server with one table of chunk ids and transactions. Rows whose chunk id is in faults fail.
class ScriptedConn final : public Conn {
 public:
  Binding binding = Binding::kParamArray;
  bool paramArrayStopsAtError = false;  // the rows after a failing one report "unused"
  std::map<std::string, Fault> faults;
  std::multiset<std::string> stored;   // committed
  std::map<std::string, int> sent;     // how often each row reached the server
  std::vector<std::string> log;        // statements other than inserts

  ktserr::Err Exec(std::string_view sql) override {
    log.emplace_back(sql);
    if (sql.find("BEGIN") == 0 || sql.find("START") == 0) {
      open_ = true;
      pending_.clear();
    } else if (sql.find("COMMIT") == 0) {
      stored.insert(pending_.begin(), pending_.end());
      open_ = false;
      pending_.clear();
    } else {
      open_ = false;
      pending_.clear();
    }
    return {};
  }
  ktserr::Err Ping() override { return {}; }
  ktserr::Err QueryRow(std::string_view sql, std::span<const std::string>,
                       std::vector<std::string>* row, bool* found) override {
    log.emplace_back(sql);
    *found = true;
    *row = {open_ ? "1" : "0"};
    return {};
  }
  ktserr::Err Prepare(int, std::string_view) override { return {}; }
  ktserr::Err Execute(int, std::span<const Value> values, Result*) override {
    return insert(values);
  }
  ktserr::Err ExecuteArray(int, std::span<const Value> values, size_t rows,
                           std::vector<RowOutcome>* outcomes) override {
    const size_t width = values.size() / rows;
    if (binding == Binding::kArray) {  // all or nothing
      for (size_t r = 0; r < rows; ++r) {
        const std::string& id = std::get<std::string>(values[r * width]);
        ++sent[id];
        if (Fault f = fault(id)) {
          if (f == kDataEndsTransaction || f == kDeadlock) Exec("ROLLBACK (server)");
          if (f == kConnectionLost) broken_ = true;
          return faultError(f);
        }
      }
      for (size_t r = 0; r < rows; ++r) {
        pending_.push_back(std::get<std::string>(values[r * width]));
      }
      return {};
    }
    outcomes->assign(rows, RowOutcome{});
    ktserr::Err first;
    for (size_t r = 0; r < rows; ++r) {
      (*outcomes)[r].executed = true;
      ktserr::Err e = insert(values.subspan(r * width, width));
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
  bool Reusable() const override { return !broken_; }

 private:
  Fault fault(const std::string& id) {
    auto it = faults.find(id);
    if (it == faults.end()) return kNone;
    const Fault f = it->second;
    if (f == kDeadlock) faults.erase(it);  // a deadlock passes
    return f;
  }
  ktserr::Err insert(std::span<const Value> row) {
    const std::string& id = std::get<std::string>(row[0]);
    ++sent[id];
    const Fault f = fault(id);
    if (f == kDataEndsTransaction || f == kDeadlock) Exec("ROLLBACK (server)");
    if (f == kConnectionLost) broken_ = true;
    if (f) return faultError(f);
    pending_.push_back(id);
    return {};
  }

  bool open_ = false;
  bool broken_ = false;
  std::vector<std::string> pending_;
};

Batch chunks(int n) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    kalmsg::ChunkEvent e;
    e.ChunkID = std::string("c").append(std::to_string(i));
    b.AddChunk(static_cast<size_t>(i), std::move(e));
  }
  return b;
}

std::multiset<std::string> allBut(int n, std::set<int> refused) {
  std::multiset<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (!refused.count(i)) out.insert(std::string("c").append(std::to_string(i)));
  }
  return out;
}

// Runs attempts as SaveBatch does (without its bound) until one is final.
Attempt runToEnd(ScriptedConn& c, const Dialect& d, const Batch& b, BatchState* s,
                 ktserr::Err* err, int* attempts) {
  Attempt a;
  *attempts = 0;
  do {
    ++*attempts;
    a = RunBatch(c, d, b, nullptr, "now", s, err);
  } while (a == Attempt::kRerun && *attempts < 10);
  return a;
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
      // MariaDB: the array stores nothing; its rows go one at a time in the open transaction.
      {"array", Binding::kArray, false, kData, 1},
      {"array, error ends the transaction", Binding::kArray, false, kDataEndsTransaction, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.binding = c.binding;
    conn.paramArrayStopsAtError = c.stopsAtError;
    conn.faults = {{"c3", c.fault}, {"c7", c.fault}};
    const Batch b = chunks(10);
    BatchState state;
    ktserr::Err err;
    int attempts = 0;
    const Dialect& d = c.binding == Binding::kArray ? MySQLDialect() : SQLServerDialect();
    ASSERT_EQ(runToEnd(conn, d, b, &state, &err, &attempts), Attempt::kCommitted) << err.Text();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(conn.stored, allBut(10, {3, 7}));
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
      const Batch b = chunks(5);
      BatchState state;
      ktserr::Err err;
      EXPECT_EQ(RunBatch(conn, MySQLDialect(), b, nullptr, "now", &state, &err), c.first);
      EXPECT_TRUE(err.Retriable()) << err.Text();
      EXPECT_TRUE(conn.stored.empty());
      EXPECT_EQ(conn.log.back() == "ROLLBACK", c.rollbackSent) << conn.log.back();
      EXPECT_TRUE(state.rejected[kChunkTable].empty());
      if (c.fault == kDeadlock) {
        EXPECT_EQ(RunBatch(conn, MySQLDialect(), b, nullptr, "now", &state, &err),
                  Attempt::kCommitted);
        EXPECT_EQ(conn.stored, allBut(5, {}));
      }
    }
  }
}

}  // namespace
}  // namespace db
