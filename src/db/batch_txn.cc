#include "db/batch_txn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "db/schema.h"

namespace db {

const char* const kReadPositionQuery =
    "SELECT nextoffset FROM consumerOffsetTable WHERE groupid = ? AND topic = ? AND "
    "partitionid = ?";
const char* const kInsertPositionQuery =
    "INSERT INTO consumerOffsetTable (groupid,topic,partitionid,nextoffset,lastupdatetime) "
    "VALUES (?,?,?,?,?)";
const char* const kProbePositionQuery =
    "UPDATE consumerOffsetTable SET nextoffset = nextoffset, lastupdatetime = ? WHERE groupid = ? "
    "AND topic = ? AND partitionid = ?";
const char* const kSetPositionQuery =
    "UPDATE consumerOffsetTable SET nextoffset = ?, lastupdatetime = ? WHERE groupid = ? AND "
    "topic = ? AND partitionid = ?";

namespace {

// Rows per array execution: bounds the client's memory for one execute.
constexpr size_t kMaxArrayRows = 10000;
// Rows per ODBC parameter array (FreeTDS keeps a status per row).
constexpr size_t kMaxParamArrayRows = 1000;

// The insert text of table with rows rows, built once.
const std::string& insertText(Table table, size_t rows) {
  static const auto texts = [] {
    std::array<std::array<std::string, std::size(kMultiRowCounts) + 1>, kTableCount> out;
    for (int t = 0; t < kTableCount; ++t) {
      out[t][0] = InsertQuery(static_cast<Table>(t));
      for (size_t j = 0; j < std::size(kMultiRowCounts); ++j) {
        out[t][j + 1] = InsertQuery(static_cast<Table>(t), kMultiRowCounts[j]);
      }
    }
    return out;
  }();
  if (rows == 1) return texts[table][0];
  for (size_t j = 0; j < std::size(kMultiRowCounts); ++j) {
    if (kMultiRowCounts[j] == rows) return texts[table][j + 1];
  }
  static const std::string none;
  return none;
}

int multiRowSlot(Table table, size_t rows) {
  for (size_t j = 0; j < std::size(kMultiRowCounts); ++j) {
    if (kMultiRowCounts[j] == rows) {
      return kMultiRowSlot + static_cast<int>(table * std::size(kMultiRowCounts) + j);
    }
  }
  return table;
}

// What a value takes in an execute request, roughly (length prefix and type bytes included).
size_t valueBytes(const Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return t->size() + 9;
  if (std::holds_alternative<kalmsg::TimePoint>(v)) return 48;
  return 10;
}

// A failure of a statement that is not the rows' fault as a "try again" error: nothing of the
// batch is stored, and the batch is offered again.
ktserr::Err retriable(const ktserr::Err& err) {
  return err.Retriable() ? err : ktserr::Retriable(err.Text());
}

// Reads the position row's nextoffset through query (group, topic and partition bound to its
// placeholders; the statement kept under slot, or a one-off query when slot is -1); found false
// without a row.
ktserr::Err readPosition(Conn& c, int slot, std::string_view query, const std::string& group,
                         const std::string& topic, int32_t partition, int64_t* next, bool* found) {
  const std::string args[] = {group, topic, std::to_string(partition)};
  std::vector<std::string> row;
  *found = false;
  ktserr::Err e = slot < 0 ? c.QueryRow(query, args, &row, found)
                           : c.QueryRowPrepared(slot, query, args, &row, found);
  if (e) return e;
  if (*found) *next = row.empty() ? 0 : std::strtoll(row[0].c_str(), nullptr, 10);
  return {};
}

// Writes next into the position row: updated when it exists, else inserted.
ktserr::Err writePosition(Conn& c, bool exists, const std::string& group, const std::string& topic,
                          int32_t partition, int64_t next, const std::string& now) {
  if (exists) {
    const Value set[] = {next, now, group, topic, int64_t{partition}};
    if (ktserr::Err e = c.Prepare(kSetPositionSlot, kSetPositionQuery)) return e;
    return c.Execute(kSetPositionSlot, set, nullptr);
  }
  const Value insert[] = {group, topic, int64_t{partition}, next, now};
  if (ktserr::Err e = c.Prepare(kInsertPositionSlot, kInsertPositionQuery)) return e;
  return c.Execute(kInsertPositionSlot, insert, nullptr);
}

// Ends the transaction; a connection whose ROLLBACK fails may still hold it open, so it is never
// used again.
void rollbackOrDiscard(Conn& c) {
  if (c.Reusable() && c.Rollback()) c.Discard();
}

class Txn {
 public:
  Txn(Conn& c, const Dialect& d, const Batch& b, BatchState* s)
      : c_(c), d_(d), batch_(b), state_(*s) {}

  Attempt run(const Position* p, const std::string& now, ktserr::Err* err) {
    err_ = err;
    state_.firstStored = 0;
    state_.storedBefore = -1;
    if (ktserr::Err e = c_.Begin()) return failed(e);
    if (p) {
      if (auto a = position(*p, now)) return *a;
    }
    for (int t = 0; t < kTableCount; ++t) {
      if (auto a = insertTable(static_cast<Table>(t))) return *a;
    }
    if (ktserr::Err e = c_.Commit()) return failed(e);
    return Attempt::kCommitted;
  }

 private:
  using Step = std::optional<Attempt>;  // nullopt: go on

  // The position row is read and locked first: that waits for any other writer of the same
  // partition (a second consumer, an earlier COMMIT still being applied) and tells what of the
  // batch is stored already. Offsets have gaps, so positions are only ever compared.
  Step position(const Position& p, const std::string& now) {
    int64_t stored = 0;
    bool found = false;
    if (ktserr::Err e = readPosition(c_, kLockPositionSlot, d_.LockPositionQuery(), p.group,
                                     p.topic, p.partition, &stored, &found)) {
      return failed(e);
    }
    if (found && stored > p.first) {
      state_.storedBefore = stored;
      state_.firstStored = FirstAtOrAfter(p, stored);
    }
    if (found && stored >= p.next) {
      rollback();
      return Attempt::kAlreadyStored;
    }
    if (ktserr::Err e = writePosition(c_, found, p.group, p.topic, p.partition, p.next, now)) {
      return failed(e);
    }
    return {};
  }

  Step insertTable(Table t) {
    const size_t n = batch_.Rows(t);
    if (n == 0) return {};
    if (ktserr::Err e = prepare(t, insertText(t, 1))) return failed(e);
    Binding binding = c_.BatchBinding();
    if (binding == Binding::kArray && state_.forceMultiRow) binding = Binding::kMultiRow;
    const size_t limit = binding == Binding::kParamArray ? kMaxParamArrayRows
                         : binding == Binding::kArray    ? kMaxArrayRows
                                                         : kMultiRowCounts[0];
    // Well within max_allowed_packet: a larger request makes the server drop the connection.
    const size_t max = c_.MaxStatementBytes();
    const size_t budget = max ? max / 4 * 3 : std::numeric_limits<size_t>::max();
    const auto& rejected = state_.rejected[t];
    // Rows of messages stored before are not written again (a table's rows are in message order).
    size_t i = 0;
    while (i < n && batch_.Message(t, i) < state_.firstStored) ++i;
    while (i < n) {
      if (rejected.count(i)) {
        ++i;
        continue;
      }
      // The run of rows from i that are not known to be rejected and fit one statement.
      size_t end = i, bytes = 0;
      while (end < n && end - i < limit && !rejected.count(end)) {
        size_t b = 0;
        for (const Value& v : batch_.Row(t, end)) b += valueBytes(v);
        if (end > i && bytes + b > budget) break;
        bytes += b;
        ++end;
      }
      size_t count = end - i;
      if (state_.singleRows[t] || count == 1) {
        if (auto a = single(t, i)) return a;
        ++i;
        continue;
      }
      if (binding == Binding::kMultiRow) {
        const size_t* k = std::find_if(std::begin(kMultiRowCounts), std::end(kMultiRowCounts),
                                       [&](size_t c) { return c <= count; });
        count = k == std::end(kMultiRowCounts) ? 1 : *k;
        if (count == 1) {
          if (auto a = single(t, i)) return a;
          ++i;
          continue;
        }
      }
      const std::span<const Value> values = batch_.From(t, i).first(count * Batch::Width(t));
      if (binding == Binding::kParamArray) {
        size_t done = 0;
        if (auto a = paramArray(t, i, count, values, &done)) return a;
        i += done;
        continue;
      }
      ktserr::Err e;
      if (binding == Binding::kArray) {
        e = c_.ExecuteArray(t, values, count, nullptr);
      } else {
        const int slot = multiRowSlot(t, count);
        e = prepare(slot, insertText(t, count));
        if (!e) e = c_.Execute(slot, values, nullptr);
      }
      if (e) {
        if (e.Retriable() || !c_.Reusable()) return failed(e);
        // A row was refused: the execution stored none of its rows. Find the refused ones one
        // at a time inside the still open transaction; the others are stored.
        if (auto a = mustStillBeOpen(e)) return a;
        for (size_t r = i; r < i + count; ++r) {
          if (auto a = single(t, r)) return a;
        }
      }
      i += count;
    }
    return {};
  }

  // Rows before and after a refused one ran and are stored: only the rows marked as errors are
  // reported, and only rows the driver never ran are sent again.
  Step paramArray(Table t, size_t first, size_t count, std::span<const Value> values,
                  size_t* done) {
    std::vector<RowOutcome> outcomes;
    ktserr::Err e = c_.ExecuteArray(t, values, count, &outcomes);
    if (e && !c_.Reusable()) return failed(e);
    size_t ran = 0;
    bool refused = false;
    for (size_t r = 0; r < outcomes.size() && outcomes[r].executed; ++r) {
      ran = r + 1;
      if (!outcomes[r].err) continue;
      if (outcomes[r].err.Retriable()) return failed(outcomes[r].err);
      state_.rejected[t].emplace(first + r, outcomes[r].err);
      refused = true;
    }
    if (e && !refused) return failed(e);
    if (ran == 0) return failed(e ? e : ktserr::Plain("sql: no row of the parameter array ran"));
    if (refused) {
      if (auto a = mustStillBeOpen(e)) return a;
    }
    *done = ran;
    return {};
  }

  // One row alone: a refused row is recorded and skipped.
  Step single(Table t, size_t row) {
    ktserr::Err e = c_.Execute(t, batch_.Row(t, row), nullptr);
    if (!e) return {};
    if (e.Retriable() || !c_.Reusable()) return failed(e);
    state_.rejected[t].emplace(row, e);
    return mustStillBeOpen(e);
  }

  // After a refused row: some errors end the transaction (SQL Server aborts it for some data
  // errors). Then the batch runs again without the rows found so far, one row at a time.
  Step mustStillBeOpen(const ktserr::Err& refused) {
    bool open = false;
    if (ktserr::Err e = stillOpen(refused, &open)) return failed(e);
    if (open) return {};
    rollback();
    for (bool& s : state_.singleRows) s = true;
    *err_ = ktserr::Retriable("the transaction ended after a refused row");
    return Attempt::kRerun;
  }

  // After any other failure: nothing of the batch stays. The batch runs again at once when the
  // server ended the transaction on a connection that still works (a deadlock, a refused
  // COMMIT); otherwise it is offered again later.
  Attempt failed(const ktserr::Err& e) {
    *err_ = retriable(e);
    if (!c_.Reusable()) return Attempt::kFailed;  // the server rolls back a dropped connection
    bool open = false;
    const bool told = !stillOpen(e, &open);
    rollback();
    if (!told) c_.Discard();
    return open || !told ? Attempt::kFailed : Attempt::kRerun;
  }

  // Ends the transaction; a connection whose ROLLBACK failed may still hold it open, so it is
  // never used again.
  void rollback() { rollbackOrDiscard(c_); }

  // Whether the transaction is still open after the statement that failed with after. An error
  // when the server could not be asked (the connection is then discarded).
  ktserr::Err stillOpen(const ktserr::Err& after, bool* open) {
    *open = false;
    if (!c_.Reusable()) return {};
    const char* query = d_.InTransactionQuery();
    if (query == nullptr) {
      const auto* driver = after.As<DriverError>();
      *open = !(driver && d_.EndsTransaction(*driver));
      return {};
    }
    std::vector<std::string> row;
    bool found = false;
    if (ktserr::Err e = c_.QueryRow(query, {}, &row, &found)) {
      c_.Discard();
      return e;
    }
    *open = found && !row.empty() && d_.InTransaction(row[0]);
    return {};
  }

  ktserr::Err prepare(int slot, const std::string& text) { return c_.Prepare(slot, text); }

  Conn& c_;
  const Dialect& d_;
  const Batch& batch_;
  BatchState& state_;
  ktserr::Err* err_ = nullptr;
};

}  // namespace

Attempt RunBatch(Conn& c, const Dialect& d, const Batch& batch, const Position* position,
                 const std::string& now, BatchState* state, ktserr::Err* err) {
  return Txn(c, d, batch, state).run(position, now, err);
}

ktserr::Err ReadPositionOn(Conn& c, const std::string& group, const std::string& topic,
                           int32_t partition, int64_t* next, bool* found) {
  return readPosition(c, -1, kReadPositionQuery, group, topic, partition, next, found);
}

size_t FirstAtOrAfter(const Position& p, int64_t stored) {
  if (p.offsets.empty()) return stored > p.first ? static_cast<size_t>(stored - p.first) : 0;
  return static_cast<size_t>(std::lower_bound(p.offsets.begin(), p.offsets.end(), stored) -
                             p.offsets.begin());
}

namespace {

// Ends a transaction of the position statements: committed when e is empty, else rolled back
// (a connection whose ROLLBACK fails is discarded).
ktserr::Err finish(Conn& c, ktserr::Err e) {
  if (!e) e = c.Commit();
  if (e) rollbackOrDiscard(c);
  return e;
}

}  // namespace

ktserr::Err ProbeOn(Conn& c, const std::string& group, const std::string& topic, int32_t partition,
                    const std::string& now) {
  const Value probe[] = {now, group, topic, int64_t{partition}};
  ktserr::Err e = c.Begin();
  if (!e) e = c.Prepare(kProbePositionSlot, kProbePositionQuery);
  if (!e) e = c.Execute(kProbePositionSlot, probe, nullptr);
  return finish(c, e);
}

ktserr::Err SetPositionOn(Conn& c, const Dialect& d, const std::string& group,
                          const std::string& topic, int32_t partition, int64_t next,
                          const std::string& now) {
  int64_t stored = 0;
  bool found = false;
  ktserr::Err e = c.Begin();
  if (!e) {
    e = readPosition(c, kLockPositionSlot, d.LockPositionQuery(), group, topic, partition, &stored,
                     &found);
  }
  if (!e) e = writePosition(c, found, group, topic, partition, next, now);
  return finish(c, e);
}

kalmsg::TimePoint Now() {
  // Seconds from 0001-01-01 to 1970-01-01.
  constexpr int64_t kUnixEpoch = 62135596800;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  kalmsg::TimePoint t;
  t.seconds = ns / 1000000000 + kUnixEpoch;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

}  // namespace db
